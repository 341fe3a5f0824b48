#include "protocol/NySpeed.h"

#include <bit>

namespace mivel {

uint32_t NySpeed::speed() const {
  // A peer's float may be anything; converting one out of range would be undefined.
  if (!(speed_ > 0)) return 0;
  if (speed_ >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(speed_);
}

void NySpeed::parsePayload(ByteView payload) {
  WireReader in(payload);
  speed_ = std::bit_cast<float>(in.u32le("Speed: length is too small"));
}

Bytes NySpeed::buildPayload() {
  Bytes payload;
  appendU32le(payload, std::bit_cast<uint32_t>(speed_));
  return payload;
}

}  // namespace mivel
