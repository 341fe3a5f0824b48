// OpenSSL keeps its RC4 functions, marked deprecated since 3.0 for new protocols; this one
// speaks an existing protocol.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "protocol/RC4.h"

#include <algorithm>
#include <utility>

namespace mivel {

RC4::RC4() {
  for (size_t k = 0; k < s_.size(); ++k) s_[k] = static_cast<uint8_t>(k);
}

void RC4::setKey(std::span<const uint8_t> key) {
  auto zero = std::find(key.begin(), key.end(), uint8_t{0});
  size_t keyLength = static_cast<size_t>(zero - key.begin());
  if (keyLength == 0 && !key.empty()) keyLength = 1;  // a leading zero keys with the byte 0

  keyed_ = keyLength > 0;
  if (keyed_) {
    RC4_set_key(&key_, static_cast<int>(keyLength), key.data());
    return;
  }
  for (size_t k = 0; k < s_.size(); ++k) s_[k] = static_cast<uint8_t>(k);
  i_ = 0;
  j_ = 0;
}

void RC4::setKey(std::string_view key) {
  setKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

std::span<uint8_t> RC4::crypt(std::span<uint8_t> data) {
  if (keyed_) {
    ::RC4(&key_, data.size(), data.data(), data.data());
    return data;
  }
  uint32_t i = i_;
  uint32_t j = j_;
  uint8_t* s = s_.data();
  for (uint8_t& byte : data) {
    i = (i + 1) & 0xFF;
    const uint8_t si = s[i];
    j = (j + si) & 0xFF;
    const uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    byte ^= s[(si + sj) & 0xFF];
  }
  i_ = i;
  j_ = j;
  return data;
}

}  // namespace mivel
