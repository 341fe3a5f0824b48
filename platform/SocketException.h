#pragma once

#include <string>

#include "platform/Exception.h"

namespace mivel {

// Failure of the socket library: a message and the integer result that went wrong (0 when
// there is none).
class SocketException : public Exception {
 public:
  explicit SocketException(std::string message, int code = 0)
      : Exception(std::move(message)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A host name or address text that does not resolve to an IPv4 address.
class HostResolutionError : public SocketException {
 public:
  explicit HostResolutionError(std::string message, int code = 0)
      : SocketException(std::move(message), code) {}
};

}  // namespace mivel
