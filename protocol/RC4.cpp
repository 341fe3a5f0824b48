#include "protocol/RC4.h"

#include <algorithm>
#include <cstring>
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
  // The indices stay in registers, and the keystream is made eight bytes at a time before any
  // of them is written: a byte written through the output pointer may alias the state, which
  // would force every value to be reloaded after every byte.
  uint32_t i = i_;
  uint32_t j = j_;
  uint8_t* s = s_.data();
  auto next = [&]() -> uint8_t {
    i = (i + 1) & 0xFF;
    const uint8_t si = s[i];
    j = (j + si) & 0xFF;
    const uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    return s[(si + sj) & 0xFF];
  };
  uint8_t* p = data.data();
  size_t left = data.size();
  for (; left >= 8; left -= 8, p += 8) {
    uint8_t stream[8];
#pragma GCC unroll 8
    for (uint8_t& k : stream) k = next();
    uint64_t word;
    uint64_t key;
    std::memcpy(&word, p, 8);
    std::memcpy(&key, stream, 8);
    word ^= key;
    std::memcpy(p, &word, 8);
  }
  for (; left > 0; --left, ++p) *p ^= next();
  i_ = i;
  j_ = j;
  return data;
}

}  // namespace mivel
