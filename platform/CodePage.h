#pragma once

#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace mivel {

// A text that has no form in the other encoding, or bytes that are not valid in it.
class CodePageError : public Exception {
 public:
  using Exception::Exception;
};

// Texts live inside the node as UTF-8 and cross the wire in the multibyte code page of the
// peers, CP932. Pure ASCII passes both ways unchanged. Both throw CodePageError on failure.
std::string toMultiByte(std::string_view utf8);
std::string fromMultiByte(std::string_view multiByte);

}  // namespace mivel
