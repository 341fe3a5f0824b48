/*
 * Picks how long a worker rests after each block. Local work uses the configured local pace. A
 * transfer looks at the rate cap for its direction: a negative cap means the fixed rest after each
 * block, zero means no rest, and a positive cap waits as long as the shared rate limit of that
 * direction asks.
 */
#include "cache/Pacing.h"

#include "cache/WorkerTask.h"
#include "runtime/Environment.h"
#include "runtime/RateLimit.h"
#include "values/Configuration.h"

namespace mivel {

namespace {
constexpr uint64_t kKilobyte = 1024;

int32_t rateCap(const Configuration& configuration, PacedWork kind) {
  return kind == PacedWork::kUpload ? configuration.uploadRateCap()
                                    : configuration.downloadRateCap();
}
}  // namespace

bool keepsOldPacing(Environment& environment, PacedWork kind) {
  // Local work never counts as old pacing.
  return kind != PacedWork::kLocal && rateCap(environment.configuration(), kind) < 0;
}

void paceBlock(WorkerTask& worker, Environment& environment, PacedWork kind, uint64_t bytes) {
  const Configuration& configuration = environment.configuration();
  if (kind == PacedWork::kLocal) {
    worker.rest(configuration.localWorkPace());
    return;
  }
  const int32_t cap = rateCap(configuration, kind);
  if (cap < 0) {
    worker.rest(Configuration::kBlockRestMs);
    return;
  }
  if (cap == 0) return;
  RateLimit& limit =
      kind == PacedWork::kUpload ? environment.uploadRate() : environment.downloadRate();
  const int64_t waitUs = limit.reserve(bytes, static_cast<uint64_t>(cap) * kKilobyte);
  // Microseconds are rounded up to whole milliseconds: 1500 becomes 2. A wait of 0 gives 0, and
  // rest() returns at once.
  worker.rest((waitUs + 999) / 1000);
}

}  // namespace mivel
