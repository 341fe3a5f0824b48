#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "runtime/SemaphoreResource.h"

namespace mivel {

// A lookup of a key that is not in a table.
class NotFound : public Exception {
 public:
  using Exception::Exception;
};

// A map guarded by one of the engine's numbered locks; the base of the shared tables. Every
// operation takes the lock; callers may hold it across several (it is re-entrant).
template <class K, class V>
class Locker {
 public:
  Locker(SemaphoreResource& locks, uint32_t lockNumber) : locks_(locks), lockNumber_(lockNumber) {}
  virtual ~Locker() = default;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  void lock() { locks_.lock(lockNumber_); }
  void unlock() { locks_.unlock(lockNumber_); }
  // Holds the table's lock for a scope.
  NumberedLock hold() { return NumberedLock(locks_, lockNumber_); }
  // Holds the table's lock for a scope if no other thread holds it; empty otherwise.
  std::optional<NumberedLock> tryHold() {
    return locks_.tryLock(lockNumber_)
               ? std::optional<NumberedLock>(std::in_place, locks_, lockNumber_, std::adopt_lock)
               : std::nullopt;
  }
  uint32_t lockNumber() const { return lockNumber_; }

  // Inserts or replaces.
  virtual void add(const K& key, V value) {
    auto guard = hold();
    map_.insert_or_assign(key, std::move(value));
  }
  V get(const K& key) {
    auto guard = hold();
    auto it = map_.find(key);
    if (it == map_.end()) throw NotFound("Locker: no such key");
    return it->second;
  }
  std::vector<V> values() {
    auto guard = hold();
    std::vector<V> result;
    result.reserve(map_.size());
    for (const auto& [key, value] : map_) result.push_back(value);
    return result;
  }
  std::vector<K> keys() {
    auto guard = hold();
    return keysLocked();
  }
  uint32_t count() {
    auto guard = hold();
    return static_cast<uint32_t>(map_.size());
  }
  bool contains(const K& key) {
    auto guard = hold();
    return map_.count(key) != 0;
  }
  // Removes the key if present.
  virtual void remove(const K& key) {
    auto guard = hold();
    map_.erase(key);
  }
  // Removes every key one by one (so that subclasses' remove runs for each), then empties.
  virtual void clear() {
    auto guard = hold();
    for (const K& key : keysLocked()) remove(key);
    map_.clear();
  }
  bool empty(bool alreadyLocked = false) {
    if (alreadyLocked) return map_.empty();
    auto guard = hold();
    return map_.empty();
  }
  void rehash() {}

 protected:
  // The keys, for a caller that holds the lock.
  std::vector<K> keysLocked() const {
    std::vector<K> result;
    result.reserve(map_.size());
    for (const auto& [key, value] : map_) result.push_back(key);
    return result;
  }
  // Guarded by the numbered lock.
  std::map<K, V> map_;

 private:
  SemaphoreResource& locks_;
  const uint32_t lockNumber_;
};

}  // namespace mivel
