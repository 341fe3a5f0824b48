#pragma once

#include <cstdint>
#include <string>

#include "platform/SocketException.h"

namespace mivel {

// The failures of a peer connection. All belong to the socket exception family, so that the
// owner of a link can catch them together and drop the link.

// A wait ran out of time. During a pump nothing is lost: call again later.
class ConnectionTimeOut : public SocketException {
 public:
  ConnectionTimeOut() : SocketException("コネクションタイムアウト", 0) {}
};

// A receive failed; the code is the failed call's result, or 0.
class ReceiveError : public SocketException {
 public:
  explicit ReceiveError(int code = 0) : SocketException("受信エラー", code) {}
};

// A send failed; the code is the failed call's result.
class SendError : public SocketException {
 public:
  explicit SendError(int code) : SocketException("送信エラー", code) {}
};

// The peer ended the stream, or the connection is closed on this side.
class ConnectionClosed : public SocketException {
 public:
  ConnectionClosed() : SocketException("切断エラー", 0) {}
};

// A frame length that cannot be right: the two cipher streams no longer agree.
class DecryptError : public SocketException {
 public:
  explicit DecryptError(uint32_t length)
      : SocketException("受信異常 " + std::to_string(length) + "bytes", 0) {}
};

}  // namespace mivel
