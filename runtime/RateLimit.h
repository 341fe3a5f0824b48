#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace mivel {

// A token bucket that several threads draw on, for a rate cap of the whole node. Each asks for
// the bytes it is about to move and is told how long to wait first; requests are booked in the
// order they come, so threads moving blocks of the same size share the rate evenly, and the
// total never runs ahead of the rate by more than one burst.
class RateLimit {
 public:
  // Monotonic microseconds.
  using Clock = std::function<int64_t()>;

  // Bytes that may go at once after a quiet spell.
  static constexpr uint64_t kBurstBytes = 65536;

  explicit RateLimit(Clock clock);
  RateLimit();

  // Books `bytes` at `bytesPerSecond` (more than 0) and returns the microseconds to wait before
  // moving them.
  int64_t reserve(uint64_t bytes, uint64_t bytesPerSecond);
  // Every byte booked so far.
  uint64_t booked();

 private:
  std::mutex mutex_;
  Clock clock_;
  // When the bytes booked so far have all gone at the rate (microseconds of the clock).
  int64_t paidUntil_ = 0;
  uint64_t rate_ = 0;
  uint64_t booked_ = 0;
};

}  // namespace mivel
