/*
 * Turns test text into byte vectors: hexBytes reads pairs of hexadecimal digits, textBytes copies
 * characters unchanged.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mivel::test {

// "01 00 00 00 1F" -> {0x01, 0x00, 0x00, 0x00, 0x1F}; blanks are ignored.
inline std::vector<uint8_t> hexBytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
  };
  std::vector<uint8_t> out;
  // Holds a pair's first digit, or -1 between pairs; "1F" sets it to 1, then pushes 1*16+15 = 31.
  int high = -1;
  for (char c : text) {
    // Only spaces are skipped; a tab or newline reaches digit() and throws.
    if (c == ' ') continue;
    int d = digit(c);
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  // A leftover first digit, as in "ABC", throws rather than being dropped.
  if (high >= 0) throw std::invalid_argument("odd number of digits");
  return out;
}

inline std::vector<uint8_t> textBytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace mivel::test
