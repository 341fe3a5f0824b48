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

  for (size_t k = 0; k < s_.size(); ++k) s_[k] = static_cast<uint8_t>(k);
  i_ = 0;
  j_ = 0;
  if (keyLength == 0) return;

  for (size_t k = 0; k < s_.size(); ++k) {
    j_ = (j_ + s_[k] + key[k % keyLength]) & 0xFF;
    std::swap(s_[k], s_[j_]);
  }
  i_ = 0;
  j_ = 0;
}

void RC4::setKey(std::string_view key) {
  setKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

std::span<uint8_t> RC4::crypt(std::span<uint8_t> data) {
  for (uint8_t& byte : data) {
    i_ = (i_ + 1) & 0xFF;
    j_ = (j_ + s_[i_]) & 0xFF;
    std::swap(s_[i_], s_[j_]);
    byte ^= s_[(s_[i_] + s_[j_]) & 0xFF];
  }
  return data;
}

}  // namespace mivel
