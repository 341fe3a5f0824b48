/*
 * Renders an index row as comma-separated text, with the hash in hexadecimal.
 */
#include "cache/CacheHeader.h"

#include "platform/Hex.h"

namespace mivel {

std::string CacheHeader::toString() const {
  return toHex(hash) + "," + std::to_string(size) + "," + name + "," + std::to_string(mtime) + "," +
         std::to_string(referred_count);
}

}  // namespace mivel
