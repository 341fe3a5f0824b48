#pragma once

#include "protocol/NyCommand.h"

namespace mivel {

// The sender's line speed, carried as a single-precision float.
class NySpeed : public NyCommand {
 public:
  NySpeed() : NyCommand(CommandCode::Speed) {}
  explicit NySpeed(const NyCommand& raw) : NySpeed() { decode(raw); }

  // The speed truncated toward zero; a negative or non-number speed reads as 0 and one beyond
  // the 32-bit range as its largest value.
  uint32_t speed() const;
  void setSpeed(uint32_t speed) { speed_ = static_cast<float>(speed); }

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  float speed_ = 0;
};

}  // namespace mivel
