/*
 * Packs a timer request into a kind 17 mail and hands it to owner.request, addressed to the timer
 * task's number.
 */
#include "runtime/MessageTimer.h"

#include "runtime/Mail.h"
#include "runtime/Numbers.h"
#include "runtime/TaskBase.h"

namespace mivel {

void registerTimer(TaskBase& owner, uint32_t destination, int32_t period,
                   std::shared_ptr<Object> tag, int32_t oneShot) {
  owner.request(kTimerTaskNumber,
                Mail(kRegisterTimerMail,
                     std::make_shared<MessageTimer>(destination, period, oneShot, std::move(tag))));
}

}  // namespace mivel
