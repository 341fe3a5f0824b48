#pragma once

#include <string>

#include "platform/SocketException.h"

namespace mivel {

// A received frame or payload that is malformed. The command that raised it is unusable and
// is dropped by its owner.
class NyBadCommand : public SocketException {
 public:
  explicit NyBadCommand(std::string message) : SocketException(std::move(message), 0) {}
};

}  // namespace mivel
