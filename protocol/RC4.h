#pragma once

#include <openssl/rc4.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mivel {

// The RC4 stream cipher. Enciphering and deciphering are the same operation; the keystream
// continues from one crypt call to the next until the key is set again. A keyed cipher runs on
// OpenSSL's RC4, which is faster than any loop the compiler makes of it; OpenSSL cannot start
// from the unkeyed identity state, so that one runs here.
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
  bool keyed_ = false;
  RC4_KEY key_;
  // The unkeyed state.
  uint32_t i_ = 0;
  uint32_t j_ = 0;
  std::array<uint8_t, 256> s_;
};

}  // namespace mivel
