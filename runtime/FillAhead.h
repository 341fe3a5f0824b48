#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mivel {

// Slots filled in order on a thread of its own while the taker works through the ones filled
// before: the filling runs ahead of the taker by at most the number of slots. `fill` returns
// false for the last slot it fills; a failure of the filling is rethrown to the taker once the
// slots filled before it are taken. Dropping the line stops the filler after the slot in hand.
template <typename Slot>
class FillAhead {
 public:
  FillAhead(size_t slots, std::function<bool(Slot&)> fill) : slots_(slots) {
    for (Slot& slot : slots_) free_.push_back(&slot);
    filler_ = std::thread([this, fill = std::move(fill)] { run(fill); });
  }
  ~FillAhead() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    filler_.join();
  }
  FillAhead(const FillAhead&) = delete;
  FillAhead& operator=(const FillAhead&) = delete;

  // The next filled slot, waiting for it. Not to be called again after the last one.
  Slot& take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !filled_.empty() || failure_; });
    if (filled_.empty()) std::rethrow_exception(failure_);
    Slot* slot = filled_.front();
    filled_.pop_front();
    return *slot;
  }

  void giveBack(Slot& slot) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(&slot);
    }
    changed_.notify_all();
  }

 private:
  void run(const std::function<bool(Slot&)>& fill) {
    for (;;) {
      Slot* slot;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || cancelled_; });
        if (cancelled_) return;
        slot = free_.front();
        free_.pop_front();
      }
      bool more;
      try {
        more = fill(*slot);
      } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        changed_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        filled_.push_back(slot);
      }
      changed_.notify_all();
      if (!more) return;
    }
  }

  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot*> free_;
  std::deque<Slot*> filled_;
  bool cancelled_ = false;
  std::exception_ptr failure_;
  std::thread filler_;
};

}  // namespace mivel
