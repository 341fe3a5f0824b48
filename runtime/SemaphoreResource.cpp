#include "runtime/SemaphoreResource.h"

#include <string>

namespace mivel {

UnknownLock::UnknownLock(uint32_t lock) : Error("no lock " + std::to_string(lock)) {}

void SemaphoreResource::create(uint32_t lock) {
  std::lock_guard guard(monitor_);
  auto& slot = mutexes_[lock];
  if (!slot) slot = std::make_unique<NestedThreadMutex>();
}

NestedThreadMutex& SemaphoreResource::mutexOf(uint32_t lock) {
  std::lock_guard guard(monitor_);
  auto it = mutexes_.find(lock);
  if (it == mutexes_.end()) throw UnknownLock(lock);
  return *it->second;
}

void SemaphoreResource::lock(uint32_t lock) {
  mutexOf(lock).lock();
}

bool SemaphoreResource::tryLock(uint32_t lock) {
  return mutexOf(lock).tryLock();
}

void SemaphoreResource::unlock(uint32_t lock) {
  mutexOf(lock).unlock();
}

std::vector<uint32_t> SemaphoreResource::locks() {
  std::lock_guard guard(monitor_);
  std::vector<uint32_t> result;
  for (const auto& [number, mutex] : mutexes_) result.push_back(number);
  return result;
}

}  // namespace mivel
