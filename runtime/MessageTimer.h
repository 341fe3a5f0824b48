#pragma once

#include <cstdint>
#include <memory>

#include "runtime/Object.h"

namespace mivel {

// A timer request for the timer task (body of a kind 17 mail): every `period` seconds the
// destination box receives a kind 12 mail whose body is `tag`.
class MessageTimer : public Object {
 public:
  MessageTimer(uint32_t destination, int32_t period, int32_t oneShot,
               std::shared_ptr<Object> tag = nullptr)
      : destination_(destination), period_(period), oneShot_(oneShot), tag_(std::move(tag)) {}

  uint32_t destination() const { return destination_; }
  int32_t period() const { return period_; }
  // 1: tick once and forget the timer; anything else: repeat.
  int32_t oneShot() const { return oneShot_; }
  const std::shared_ptr<Object>& tag() const { return tag_; }

 private:
  uint32_t destination_;
  int32_t period_;
  int32_t oneShot_;
  std::shared_ptr<Object> tag_;
};

class TaskBase;

// Asks the timer task, from `owner`'s thread, to tick `destination` every `period` seconds.
void registerTimer(TaskBase& owner, uint32_t destination, int32_t period,
                   std::shared_ptr<Object> tag, int32_t oneShot = 0);

}  // namespace mivel
