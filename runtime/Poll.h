#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace mivel {

// The timed waits of mailboxes and event flags: test, then sleep in slices of at most 10 ms
// until the time is used up. A time-out of 0 tests once without sleeping.
template <class Test>
bool pollFor(uint32_t timeoutMs, Test test) {
  uint32_t remaining = timeoutMs;
  for (;;) {
    if (test()) return true;
    if (remaining == 0) return false;
    if (remaining > 10) {
      sleepMs(10);
      remaining -= 10;
    } else {
      sleepMs(remaining);
      remaining = 0;
    }
  }
}

}  // namespace mivel
