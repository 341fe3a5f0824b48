/*
 * Formats the stored address and port as text through InternetAddress.
 */
#include "search/ViaNode.h"

#include "platform/InternetAddress.h"

namespace mivel {

std::string ViaNode::toString() const {
  return InternetAddress(address_, port_).toString();
}

}  // namespace mivel
