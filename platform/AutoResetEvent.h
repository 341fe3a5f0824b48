#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mivel {

// An event that lets exactly one waiter through per signal and then resets itself.
// A signal with nobody waiting is kept until the next wait.
class AutoResetEvent {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;

  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // True when signalled, false when timeoutMs passed first.
  bool wait(uint32_t timeoutMs = kInfinite);
  void signal();
  void reset();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace mivel
