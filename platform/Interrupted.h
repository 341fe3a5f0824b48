#pragma once

#include <cerrno>

namespace mivel {

// The one place a system call cut short by a signal is made again. The call must be safe to
// repeat as it is (a wait recomputes its own time-out).
template <class Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace mivel
