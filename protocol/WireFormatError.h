#pragma once

#include <string>

#include "platform/Exception.h"

namespace mivel {

// A value this node was asked to send does not fit its field on the wire (a text longer than
// its length byte can count, a list longer than its counter). Refused rather than cut short.
class WireFormatError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace mivel
