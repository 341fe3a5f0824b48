#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/RateLimit.h"

namespace mivel {
namespace {

constexpr uint64_t kBlock = 65536;
constexpr int64_t kSecond = 1000000;

// Workers that each move a block, then wait what the limit tells them, for `seconds` of a clock
// the test runs; the one whose wait ends first goes next. Returns the bytes each moved.
std::vector<uint64_t> run(RateLimit& limit, int64_t& now, size_t workers, uint64_t rate,
                          int64_t seconds) {
  std::vector<int64_t> ready(workers, now);
  std::vector<uint64_t> moved(workers, 0);
  const int64_t end = now + seconds * kSecond;
  for (;;) {
    const size_t next = static_cast<size_t>(
        std::min_element(ready.begin(), ready.end()) - ready.begin());
    if (ready[next] >= end) break;
    now = ready[next];
    moved[next] += kBlock;
    ready[next] = now + limit.reserve(kBlock, rate);
  }
  return moved;
}

TEST(RateLimitTest, WorkersShareTheCapEvenlyAndTogetherKeepToIt) {
  const uint64_t rate = 1000 * 1024;
  for (size_t workers : {1u, 2u, 3u}) {
    SCOPED_TRACE(workers);
    int64_t now = 5 * kSecond;
    RateLimit limit([&] { return now; });
    const std::vector<uint64_t> moved = run(limit, now, workers, rate, 60);
    uint64_t total = 0;
    for (uint64_t bytes : moved) total += bytes;
    // A minute at the rate, give or take the burst and the block in flight per worker.
    EXPECT_GE(total, 60 * rate - workers * kBlock);
    EXPECT_LE(total, 60 * rate + (workers + 2) * kBlock);
    // Even shares, but for the first burst, which goes to whoever asks first.
    for (uint64_t bytes : moved) {
      EXPECT_LE(bytes > total / workers ? bytes - total / workers : total / workers - bytes,
                3 * kBlock);
    }
    EXPECT_EQ(limit.booked(), total);
  }
}

TEST(RateLimitTest, QuietTimeIsNotSavedUpAndANewRateAppliesAtOnce) {
  int64_t now = 0;
  RateLimit limit([&] { return now; });
  const uint64_t rate = 64 * 1024;  // one block a second
  // After a long quiet spell only about a burst goes without waiting.
  now = 100 * kSecond;
  int free = 0;
  while (limit.reserve(kBlock, rate) == 0) ++free;
  EXPECT_LE(free, 2);
  EXPECT_GE(free, 1);

  // A debt run up at a crawl is not paid at a higher rate set later.
  for (int i = 0; i < 10; ++i) limit.reserve(kBlock, rate);
  EXPECT_GT(limit.reserve(kBlock, rate), 5 * kSecond);
  EXPECT_LE(limit.reserve(kBlock, 100 * rate), kSecond / 100);
}

}  // namespace
}  // namespace mivel
