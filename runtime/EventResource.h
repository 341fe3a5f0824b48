#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Exception.h"
#include "runtime/Queue.h"
#include "runtime/Synchronizer.h"

namespace mivel {

// A flag number that does not exist: a programming error.
class UnknownEventFlag : public Error {
 public:
  explicit UnknownEventFlag(uint32_t flag);
};

// One 32-bit word of independent bits.
class EventFlag {
 public:
  uint32_t bits() const { return bits_; }
  void set(uint32_t mask) { bits_ |= mask; }
  void clear(uint32_t mask) { bits_ &= ~mask; }

 private:
  uint32_t bits_ = 0;
};

// The numbered event flags. Untimed waits block the calling task on its Synchronizer and are
// woken by every change of the flag; timed waits sleep until a change or their time-out, and
// may be called from any thread.
class EventResource {
 public:
  // Makes the flag (0) unless it exists already.
  void create(uint32_t flag);
  // Deletes the flag and wakes everyone waiting on it.
  void remove(uint32_t flag);
  void set(uint32_t flag, uint32_t mask);
  void clear(uint32_t flag, uint32_t mask);
  // Block until (bits & mask) == mask.
  void waitAll(uint32_t flag, uint32_t mask);
  // Block until (bits & mask) == 0.
  void waitNone(uint32_t flag, uint32_t mask);
  // Block until (bits & mask) == 0, then set mask, in one step.
  void acquire(uint32_t flag, uint32_t mask);
  uint32_t bits(uint32_t flag);
  bool waitAllFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs);
  bool waitNoneFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs);
  bool acquireFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs);
  bool exists(uint32_t flag);
  std::vector<uint32_t> flags();

 private:
  EventFlag& flagOf(uint32_t flag);
  void wakeAll(uint32_t flag);
  // Test-and-maybe-act under the monitor; blocks between tries.
  template <class Test>
  void block(uint32_t flag, Test test);
  // Test-and-maybe-act under the monitor, again after every change, for at most timeoutMs.
  template <class Test>
  bool poll(uint32_t flag, uint32_t timeoutMs, Test test);

  std::mutex monitor_;
  // Told of every change, for the timed waits.
  std::condition_variable changed_;
  std::map<uint32_t, EventFlag> flags_;
  std::map<uint32_t, Queue<Synchronizer*>> waiters_;
};

}  // namespace mivel
