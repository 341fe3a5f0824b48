#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "platform/Exception.h"

namespace mivel {

// Pop from an empty queue: a programming error that ends the task that made it.
class QueueBoundsError : public Error {
 public:
  explicit QueueBoundsError(const void* queue)
      : Error("kiv.queue: QueueBoundsError!!"), queue_(queue) {}
  const void* queue() const { return queue_; }

 private:
  const void* queue_;
};

// First in, first out, unbounded. Not synchronized: owners guard it.
template <class T>
class Queue {
 public:
  bool empty() const { return items_.empty(); }
  void push(T value) { items_.push_back(std::move(value)); }
  T pop() {
    if (items_.empty()) throw QueueBoundsError(this);
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  uint32_t length() const { return static_cast<uint32_t>(items_.size()); }
  void clear() { items_.clear(); }

 private:
  std::deque<T> items_;
};

}  // namespace mivel
