#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Exception.h"

namespace mivel {

class UnknownLock : public Error {
 public:
  explicit UnknownLock(uint32_t lock);
};

// A mutex the owning thread may enter again.
class NestedThreadMutex {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// The numbered locks that guard the shared tables. Locks are looked up under the object's
// monitor and entered outside it. In debug builds a thread that takes a lock while holding one
// that comes later in the order of runtime/Numbers.h stops the process with a message.
class SemaphoreResource {
 public:
  void create(uint32_t lock);
  void lock(uint32_t lock);
  // Enters the lock only if no other thread holds it.
  bool tryLock(uint32_t lock);
  void unlock(uint32_t lock);
  std::vector<uint32_t> locks();

 private:
  NestedThreadMutex& mutexOf(uint32_t lock);

  std::mutex monitor_;
  std::map<uint32_t, std::unique_ptr<NestedThreadMutex>> mutexes_;
};

// Holds one numbered lock for a scope.
class NumberedLock {
 public:
  NumberedLock(SemaphoreResource& locks, uint32_t number) : locks_(locks), number_(number) {
    locks_.lock(number_);
  }
  // Takes over a lock the caller has already entered.
  NumberedLock(SemaphoreResource& locks, uint32_t number, std::adopt_lock_t)
      : locks_(locks), number_(number) {}
  ~NumberedLock() { locks_.unlock(number_); }
  NumberedLock(const NumberedLock&) = delete;
  NumberedLock& operator=(const NumberedLock&) = delete;

 private:
  SemaphoreResource& locks_;
  uint32_t number_;
};

}  // namespace mivel
