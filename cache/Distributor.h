#pragma once

#include <cstdint>

#include "cache/BackOff.h"
#include "platform/Clock.h"
#include "runtime/Object.h"

namespace mivel {

// A node known to hold a file, as the download list sees it: where the node is, and the
// scheduling record the control task keeps for it (state, deadline, priority, users).
struct SourceNode {
  uint32_t address = 0;  // IPv4, host order
  uint16_t port = 0;

  // Address in the upper 32 bits, port in the lower 16: the node key.
  uint64_t key() const { return (uint64_t{address} << 32) | port; }
  bool operator==(const SourceNode&) const = default;
};

class Distributor : public Object {
 public:
  enum State : int32_t { kIdle = 0, kActive = 1, kWaiting = 2 };
  // What priority() reports for a source never used nor rated.
  static constexpr int32_t kFreshPriority = 256;

  explicit Distributor(SourceNode owner) : owner_(owner) {}

  bool inUse() const { return users_ != 0; }
  void acquire();
  // One user fewer; below zero is a programming error (Error).
  void release();
  const SourceNode& owner() const { return owner_; }
  int32_t state() const { return state_; }
  void setActive() { state_ = kActive; }
  void setIdle() { state_ = kIdle; }
  void setWaiting() { state_ = kWaiting; }
  // A waiting source whose deadline has passed becomes active first.
  bool isActive(int64_t now = nowSeconds());
  bool isWaiting(int64_t now = nowSeconds());
  bool isIdle() const { return state_ == kIdle; }
  int32_t priority() const { return fresh_ ? kFreshPriority : priority_; }
  // Clamped to 0 .. 255.
  void setPriority(int32_t priority);
  // Seconds to the deadline; once it has passed, 0 and the state becomes active.
  int64_t remaining(int64_t now = nowSeconds());
  void setDeadline(int64_t seconds, int64_t now = nowSeconds()) { deadline_ = now + seconds; }
  int32_t users() const { return users_; }

  // A source set idle by a failed run is tried again once its back-off is over; the pause grows
  // with each failure in a row and is forgotten after a run that went well.
  void backOff(int64_t now = nowSeconds()) { backOff_.fail(now); }
  void clearBackOff() { backOff_.reset(); }
  // Whether an idle source may be tried again: only one that failed, once its pause is over.
  bool retryDue(int64_t now = nowSeconds()) const {
    return state_ == kIdle && backOff_.failures() > 0 && backOff_.due(now);
  }
  int64_t retryAt() const { return backOff_.retryAt(); }

  // b.priority - a.priority: sorting puts the highest priority (a fresh source) first.
  int32_t compare(const Distributor& other) const { return other.priority() - priority(); }

 private:
  void expireWait(int64_t now);

  SourceNode owner_;
  int64_t deadline_ = 0;
  int32_t priority_ = 0;
  int32_t state_ = kIdle;
  int32_t users_ = 0;
  bool fresh_ = true;
  BackOff backOff_;
};

}  // namespace mivel
