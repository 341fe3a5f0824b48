#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/MessageTimer.h"
#include "runtime/TaskBase.h"

namespace mivel {

// The timer task's record of one registered timer.
struct MessageTimeCounter {
  std::shared_ptr<MessageTimer> timer;
  int32_t remaining;
};

// The engine's only clock. Other tasks register timers by mail (kind 17); each timer's owner
// gets a tick mail (kind 12, body = the timer's tag) when its period has elapsed. Resolution
// is one second: counters move once per observed change of the seconds value.
class TimerTask : public TaskBase {
 public:
  TimerTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  void initialize() override;
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kTimerStartBit; }

  // One second has passed: count every timer down and send the ticks that are due.
  void countDown();
  void addTimer(std::shared_ptr<MessageTimer> timer);
  size_t timerCount() const { return counters_.size(); }

 private:
  std::vector<MessageTimeCounter> counters_;
};

}  // namespace mivel
