#include "runtime/EventResource.h"

#include <string>

#include "runtime/Poll.h"
#include "runtime/Task.h"

namespace mivel {

UnknownEventFlag::UnknownEventFlag(uint32_t flag)
    : Error("no event flag " + std::to_string(flag)) {}

EventFlag& EventResource::flagOf(uint32_t flag) {
  auto it = flags_.find(flag);
  if (it == flags_.end()) throw UnknownEventFlag(flag);
  return it->second;
}

void EventResource::wakeAll(uint32_t flag) {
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

template <class Test>
void EventResource::block(uint32_t flag, Test test) {
  Synchronizer& synchronizer = currentSynchronizer();
  for (;;) {
    {
      std::lock_guard lock(monitor_);
      if (test(flagOf(flag))) return;
      waiters_[flag].push(&synchronizer);
    }
    synchronizer.wait();
  }
}

void EventResource::waitAll(uint32_t flag, uint32_t mask) {
  block(flag, [mask](EventFlag& f) { return (f.bits() & mask) == mask; });
}

void EventResource::waitNone(uint32_t flag, uint32_t mask) {
  block(flag, [mask](EventFlag& f) { return (f.bits() & mask) == 0; });
}

void EventResource::acquire(uint32_t flag, uint32_t mask) {
  block(flag, [mask](EventFlag& f) {
    if ((f.bits() & mask) != 0) return false;
    f.set(mask);
    return true;
  });
}

uint32_t EventResource::bits(uint32_t flag) {
  std::lock_guard lock(monitor_);
  return flagOf(flag).bits();
}

bool EventResource::waitAllFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return pollFor(timeoutMs, [&] {
    std::lock_guard lock(monitor_);
    return (flagOf(flag).bits() & mask) == mask;
  });
}

bool EventResource::waitNoneFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return pollFor(timeoutMs, [&] {
    std::lock_guard lock(monitor_);
    return (flagOf(flag).bits() & mask) == 0;
  });
}

bool EventResource::acquireFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return pollFor(timeoutMs, [&] {
    std::lock_guard lock(monitor_);
    EventFlag& f = flagOf(flag);
    if ((f.bits() & mask) != 0) return false;
    f.set(mask);
    return true;
  });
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
