/*
 * Counts registered timers down once per change of the seconds value and mails a tick with the tag
 * to each timer's destination when its count runs out. Between clock checks, control waits up to
 * 500 ms for mail that registers a timer or ends the task.
 */
#include "control/TimerTask.h"

#include "platform/Clock.h"

namespace mivel {

TimerTask::TimerTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, std::move(resource), kTimerTaskNumber) {}

void TimerTask::initialize() { setPriority(kPriorityIdle); }

void TimerTask::addTimer(std::shared_ptr<MessageTimer> timer) {
  int32_t period = timer->period();
  counters_.push_back(MessageTimeCounter{std::move(timer), period});
}

void TimerTask::countDown() {
  for (auto it = counters_.begin(); it != counters_.end();) {
    // The count drops before the test, so a timer of period 3 ticks at the third countDown, and a
    // period of 1 or less ticks every time.
    if (--it->remaining > 0) {
      ++it;
      continue;
    }
    Mail tick(kTimerTickMail, it->timer->tag());
    request(it->timer->destination(), std::move(tick));
    if (it->timer->oneShot() == 1) {
      it = counters_.erase(it);
    } else {
      it->remaining = it->timer->period();
      ++it;
    }
  }
}

int TimerTask::control() {
  int64_t last = 0;
  for (;;) {
    int64_t now = nowSeconds();
    // Several seconds passing between checks move the counters only once.
    if (now != last) {
      countDown();
      last = now;
    }
    if (!hasMailFor(500)) continue;
    Mail mail = getMail();
    if (mail.kind() == kTerminateMail) return kTerminate;
    if (mail.kind() == kRegisterTimerMail) {
      auto timer = mail.bodyAs<MessageTimer>();
      if (!timer) throw TaskException("cast error MessageTimer");
      addTimer(std::move(timer));
    }
  }
}

}  // namespace mivel
