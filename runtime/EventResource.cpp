/*
 * Implements the numbered event flags behind one monitor. Each set, clear and remove wakes both
 * kinds of waiter: untimed waits queue the task's Synchronizer per flag and retest after each
 * wake, while timed waits share one condition variable for all flags. Setting, clearing, reading
 * or waiting on a flag never created throws UnknownEventFlag through flagOf.
 */
#include "runtime/EventResource.h"

#include <chrono>
#include <string>

#include "runtime/Task.h"

namespace mivel {

UnknownEventFlag::UnknownEventFlag(uint32_t flag)
    : Error("no event flag " + std::to_string(flag)) {}

EventFlag& EventResource::flagOf(uint32_t flag) {
  auto it = flags_.find(flag);
  if (it == flags_.end()) throw UnknownEventFlag(flag);
  return it->second;
}

// Called with the monitor held. Pops and signals every queued Synchronizer, so each blocked task
// retests; the queue is left empty, and a waiter whose test still fails queues itself again.
void EventResource::wakeAll(uint32_t flag) {
  // The timed waiters re-test as well.
  changed_.notify_all();
  auto it = waiters_.find(flag);
  if (it == waiters_.end()) return;
  while (!it->second.empty()) it->second.pop()->signal();
}

void EventResource::create(uint32_t flag) {
  std::lock_guard lock(monitor_);
  if (flags_.count(flag) == 0) {
    flags_.emplace(flag, EventFlag{});
    waiters_[flag];
  }
}

void EventResource::remove(uint32_t flag) {
  std::lock_guard lock(monitor_);
  flags_.erase(flag);
  // Wakes before erasing the waiter queue so that blocked tasks are still signalled; on their
  // retry flagOf finds no flag, and their waits throw UnknownEventFlag.
  wakeAll(flag);
  waiters_.erase(flag);
}

void EventResource::set(uint32_t flag, uint32_t mask) {
  std::lock_guard lock(monitor_);
  flagOf(flag).set(mask);
  wakeAll(flag);
}

void EventResource::clear(uint32_t flag, uint32_t mask) {
  std::lock_guard lock(monitor_);
  flagOf(flag).clear(mask);
  wakeAll(flag);
}

namespace {

// The conditions the waits test; setIfNone also sets the bits when it holds.
auto allSet(uint32_t mask) {
  return [mask](EventFlag& f) { return (f.bits() & mask) == mask; };
}

auto noneSet(uint32_t mask) {
  return [mask](EventFlag& f) { return (f.bits() & mask) == 0; };
}

// Tests and sets in one pass under the monitor: bits 0b0100 with mask 0b0011 become 0b0111 and the
// call returns true, while bits 0b0110 share bit 0b0010, so nothing changes and it returns false.
auto setIfNone(uint32_t mask) {
  return [mask](EventFlag& f) {
    if ((f.bits() & mask) != 0) return false;
    f.set(mask);
    return true;
  };
}

}  // namespace

template <class Test>
void EventResource::block(uint32_t flag, Test test) {
  Synchronizer& synchronizer = currentSynchronizer();
  for (;;) {
    {
      std::lock_guard lock(monitor_);
      if (test(flagOf(flag))) return;
      // Queued before the monitor is released, so any later set, clear or remove finds it in
      // waiters_ and signals it.
      waiters_[flag].push(&synchronizer);
    }
    synchronizer.wait();
  }
}

template <class Test>
bool EventResource::poll(uint32_t flag, uint32_t timeoutMs, Test test) {
  std::unique_lock lock(monitor_);
  // A test without a wait: waiting for no time still sleeps in the kernel until a timer fires,
  // which costs a worker that checks for a stop after every block more than the block itself.
  if (timeoutMs == 0) return test(flagOf(flag));
  // The predicate runs under the lock on each notification of changed_, for any flag; false means
  // the time ran out with the test still failing.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return test(flagOf(flag)); });
}

void EventResource::waitAll(uint32_t flag, uint32_t mask) { block(flag, allSet(mask)); }

void EventResource::waitNone(uint32_t flag, uint32_t mask) { block(flag, noneSet(mask)); }

void EventResource::acquire(uint32_t flag, uint32_t mask) { block(flag, setIfNone(mask)); }

uint32_t EventResource::bits(uint32_t flag) {
  std::lock_guard lock(monitor_);
  return flagOf(flag).bits();
}

bool EventResource::waitAllFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return poll(flag, timeoutMs, allSet(mask));
}

bool EventResource::waitNoneFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return poll(flag, timeoutMs, noneSet(mask));
}

bool EventResource::acquireFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return poll(flag, timeoutMs, setIfNone(mask));
}

bool EventResource::exists(uint32_t flag) {
  std::lock_guard lock(monitor_);
  return flags_.count(flag) != 0;
}

std::vector<uint32_t> EventResource::flags() {
  std::lock_guard lock(monitor_);
  std::vector<uint32_t> result;
  for (const auto& [flag, value] : flags_) result.push_back(flag);
  return result;
}

}  // namespace mivel
