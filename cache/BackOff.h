#pragma once

#include <algorithm>
#include <cstdint>

namespace mivel {

// When to try again something that keeps failing: 30 s after the first failure, twice as long
// after each further one, never more than 10 minutes. Plain value; its owner guards it.
class BackOff {
 public:
  static constexpr int64_t kFirstSeconds = 30;
  static constexpr int64_t kLongestSeconds = 600;

  // One more failure, at `now` (seconds).
  void fail(int64_t now) {
    ++failures_;
    int64_t delay = kFirstSeconds;
    for (int32_t n = 1; n < failures_ && delay < kLongestSeconds; ++n) delay *= 2;
    retryAt_ = now + std::min(delay, kLongestSeconds);
  }
  void reset() { *this = BackOff(); }
  // Whether the pause after the last failure is over (always, before any failure).
  bool due(int64_t now) const { return now >= retryAt_; }
  int32_t failures() const { return failures_; }
  int64_t retryAt() const { return retryAt_; }

 private:
  int32_t failures_ = 0;
  int64_t retryAt_ = 0;
};

}  // namespace mivel
