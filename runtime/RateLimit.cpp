#include "runtime/RateLimit.h"

#include <algorithm>

#include "platform/Clock.h"

namespace mivel {

namespace {
int64_t durationUs(uint64_t bytes, uint64_t bytesPerSecond) {
  return static_cast<int64_t>(bytes * 1000000 / bytesPerSecond);
}
}  // namespace

RateLimit::RateLimit(Clock clock) : clock_(std::move(clock)) {}

RateLimit::RateLimit() : RateLimit(monotonicUs) {}

int64_t RateLimit::reserve(uint64_t bytes, uint64_t bytesPerSecond) {
  bytesPerSecond = std::max<uint64_t>(1, bytesPerSecond);
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  // A new rate applies from now on: a debt run up under a lower one is not paid at the new one.
  if (bytesPerSecond != rate_) {
    rate_ = bytesPerSecond;
    paidUntil_ = std::min(paidUntil_, now);
  }
  // Time nobody used is not saved up beyond one burst.
  booked_ += bytes;
  const int64_t due = std::max(paidUntil_, now);
  paidUntil_ = due + durationUs(bytes, bytesPerSecond);
  return std::max<int64_t>(0, due - durationUs(kBurstBytes, bytesPerSecond) - now);
}

uint64_t RateLimit::booked() {
  std::lock_guard lock(mutex_);
  return booked_;
}

}  // namespace mivel
