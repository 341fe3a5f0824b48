/*
 * Converts bytes to hexadecimal text and back, two digits per byte with the high half first.
 */
#include "platform/Hex.h"

namespace mivel {

std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high four bits come first, so 0xA7 gives 'a' and then '7'.
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

namespace {
// Gives the value 0 to 15 of one digit in either case, or -1 for any other character, which
// fromHex turns into an error.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<uint8_t> fromHex(std::string_view text) {
  // Checking the length first means text[i + 1] below always exists.
  if (text.size() % 2 != 0) throw HexDecodeError("hex: odd number of digits");
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digitValue(text[i]);
    int low = digitValue(text[i + 1]);
    if (high < 0 || low < 0) throw HexDecodeError("hex: not a hexadecimal digit");
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace mivel
