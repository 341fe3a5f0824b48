#include "runtime/SemaphoreResource.h"

#include <string>

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>

#include "runtime/Numbers.h"
#endif

namespace mivel {

#ifndef NDEBUG
namespace {

// The numbered locks this thread holds, each with how often it entered it.
struct HeldLock {
  const SemaphoreResource* locks;
  uint32_t number;
  uint32_t depth;
};
thread_local std::vector<HeldLock> held;

HeldLock* heldLock(const SemaphoreResource* locks, uint32_t number) {
  for (HeldLock& lock : held) {
    if (lock.locks == locks && lock.number == number) return &lock;
  }
  return nullptr;
}

// A thread that waits for a lock must hold none that comes after it in the order: two threads
// taking the same two locks the other way round would wait for each other for ever.
void checkOrder(const SemaphoreResource* locks, uint32_t number) {
  if (number >= kLockCount || heldLock(locks, number) != nullptr) return;
  for (const HeldLock& lock : held) {
    if (lock.locks != locks || lock.number >= kLockCount) continue;
    if (kLockRank[lock.number] < kLockRank[number]) continue;
    std::fprintf(stderr, "lock order: lock %u taken while holding lock %u (runtime/Numbers.h)\n",
                 number, lock.number);
    std::abort();
  }
}

void entered(const SemaphoreResource* locks, uint32_t number) {
  if (HeldLock* lock = heldLock(locks, number)) {
    ++lock->depth;
  } else {
    held.push_back({locks, number, 1});
  }
}

void left(const SemaphoreResource* locks, uint32_t number) {
  HeldLock* lock = heldLock(locks, number);
  if (lock == nullptr || --lock->depth > 0) return;
  held.erase(held.begin() + (lock - held.data()));
}

}  // namespace
#endif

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
  NestedThreadMutex& mutex = mutexOf(lock);
#ifndef NDEBUG
  checkOrder(this, lock);
#endif
  mutex.lock();
#ifndef NDEBUG
  entered(this, lock);
#endif
}

bool SemaphoreResource::tryLock(uint32_t lock) {
  // No wait, so no order: but a lock taken so is held like any other.
  if (!mutexOf(lock).tryLock()) return false;
#ifndef NDEBUG
  entered(this, lock);
#endif
  return true;
}

void SemaphoreResource::unlock(uint32_t lock) {
  mutexOf(lock).unlock();
#ifndef NDEBUG
  left(this, lock);
#endif
}

std::vector<uint32_t> SemaphoreResource::locks() {
  std::lock_guard guard(monitor_);
  std::vector<uint32_t> result;
  for (const auto& [number, mutex] : mutexes_) result.push_back(number);
  return result;
}

}  // namespace mivel
