#include "control/Refusals.h"

#include <algorithm>

#include "network/Connection.h"
#include "network/ConnectionTable.h"

namespace mivel {

void Refusals::made(uint64_t key, std::shared_ptr<Connection> link, int64_t now) {
  pending_.push_back({key, std::move(link), now});
}

void Refusals::review(ConnectionTable& tableA, int64_t now) {
  std::vector<Pending> waiting;
  for (Pending& p : pending_) {
    if (tableA.holds(p.key, p.link)) {
      if (now - p.madeAt >= kYoungSeconds) {
        lasted(p.key);
      } else {
        waiting.push_back(std::move(p));
      }
      continue;
    }
    // The moment it closed, when known; a clock set back must not make it leave before it
    // was made or after now.
    int64_t leftAt = p.link->closedAt() != 0 ? p.link->closedAt() : now;
    leftAt = std::clamp(leftAt, p.madeAt, std::max(p.madeAt, now));
    if (leftAt - p.madeAt < kYoungSeconds) {
      refused(p.key, leftAt);
    } else {
      lasted(p.key);
    }
  }
  pending_ = std::move(waiting);
  // Nodes gone quiet for a long rest after their own would otherwise pile up with churn.
  std::erase_if(records_, [now](const auto& entry) {
    return now >= entry.second.restUntil + kLongestRestSeconds;
  });
}

void Refusals::refused(uint64_t key, int64_t at) {
  Record& record = records_[key];
  int64_t rest = kFirstRestSeconds;
  for (uint32_t i = 0; i < record.refusalsInARow && rest < kLongestRestSeconds; ++i) rest *= 2;
  record.refusalsInARow += 1;
  record.restUntil = at + std::min(rest, kLongestRestSeconds);
}

void Refusals::lasted(uint64_t key) {
  records_.erase(key);
}

void Refusals::forget(uint64_t key) {
  records_.erase(key);
  std::erase_if(pending_, [key](const Pending& p) { return p.key == key; });
}

bool Refusals::resting(uint64_t key, int64_t now) const {
  return now < restUntil(key);
}

int64_t Refusals::restUntil(uint64_t key) const {
  auto it = records_.find(key);
  return it == records_.end() ? 0 : it->second.restUntil;
}

}  // namespace mivel
