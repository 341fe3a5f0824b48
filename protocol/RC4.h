#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mivel {

// The RC4 stream cipher. Enciphering and deciphering are the same operation; the keystream
// continues from one crypt call to the next until the key is set again.
class RC4 {
 public:
  RC4();
  explicit RC4(std::span<const uint8_t> key) { setKey(key); }
  explicit RC4(std::string_view key) { setKey(key); }

  // Runs the key schedule. The key ends before its first zero byte, except that a key starting
  // with zero is the single byte 0; an empty key leaves the state as the identity.
  void setKey(std::span<const uint8_t> key);
  void setKey(std::string_view key);

  // Enciphers or deciphers the bytes in place and returns them.
  std::span<uint8_t> crypt(std::span<uint8_t> data);

 private:
  uint32_t i_ = 0;
  uint32_t j_ = 0;
  std::array<uint8_t, 256> s_;
};

}  // namespace mivel
