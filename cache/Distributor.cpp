/*
 * Holds one source's scheduling record: a count of users, a waiting state that becomes active once
 * its deadline has passed and it is queried, and a priority clamped to 0..255 that replaces the
 * fresh marker as soon as the source is used or rated.
 */
#include "cache/Distributor.h"

#include <algorithm>

#include "platform/Exception.h"

namespace mivel {

void Distributor::acquire() {
  ++users_;
  fresh_ = false;
}

void Distributor::release() {
  if (users_ <= 0) throw Error("Distributor: released more often than acquired");
  --users_;
}

void Distributor::expireWait(int64_t now) {
  if (state_ == kWaiting && now > deadline_) state_ = kActive;
}

bool Distributor::isActive(int64_t now) {
  expireWait(now);
  return state_ == kActive;
}

bool Distributor::isWaiting(int64_t now) {
  expireWait(now);
  return state_ == kWaiting;
}

void Distributor::setPriority(int32_t priority) {
  fresh_ = false;
  priority_ = std::clamp(priority, 0, 255);
}

int64_t Distributor::remaining(int64_t now) {
  int64_t left = deadline_ - now;
  // A deadline equal to now returns 0 but leaves the state as it is.
  if (left < 0) {
    state_ = kActive;
    return 0;
  }
  return left;
}

}  // namespace mivel
