#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace mivel {

// A text that is not an even run of hexadecimal digits.
class HexDecodeError : public Exception {
 public:
  using Exception::Exception;
};

// Two lower-case digits per byte.
std::string toHex(std::span<const uint8_t> bytes);
// Two digits per byte, either case; throws HexDecodeError on an odd length or a non-digit.
std::vector<uint8_t> fromHex(std::string_view text);

}  // namespace mivel
