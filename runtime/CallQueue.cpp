/*
 * A caller enqueues a shared Call, signals the wake event and sleeps on one condition variable.
 * The owning thread's runPending marks each call started, runs it unlocked, then marks it done.
 * The shared pointer keeps the entry alive for whichever side finishes last.
 */
#include "runtime/CallQueue.h"

#include <algorithm>
#include <chrono>

namespace mivel {

void CallQueue::call(std::function<void()> work, int timeoutMs) {
  auto entry = std::make_shared<Call>();
  entry->work = std::move(work);
  std::unique_lock lock(mutex_);
  if (closed_) throw CallNotTaken("the front end takes no requests now");
  waiting_.push_back(entry);
  wake_.signal();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Wakes on start or on close, and close has already cleared the waiting list.
  finished_.wait_until(lock, deadline, [&] { return entry->started || closed_; });
  if (!entry->started) {
    // Removing the entry under the lock means the owner can no longer start it once this caller
    // has given up.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), entry), waiting_.end());
    throw CallNotTaken(closed_ ? "the front end takes no requests now"
                               : "the front end did not answer in time");
  }
  // Started work may hold references to the caller's data: it is waited for to its end.
  finished_.wait(lock, [&] { return entry->done; });
  if (entry->failure) std::rethrow_exception(entry->failure);
}

void CallQueue::runPending() {
  std::unique_lock lock(mutex_);
  // Drained under the lock before the list is emptied, so any call queued after this run signals
  // the event again.
  wake_.drain();
  while (!waiting_.empty()) {
    std::shared_ptr<Call> entry = waiting_.front();
    waiting_.pop_front();
    entry->started = true;
    finished_.notify_all();
    // Released while the work runs, so that other callers can enqueue or time out meanwhile.
    lock.unlock();
    try {
      entry->work();
    } catch (...) {
      entry->failure = std::current_exception();
    }
    lock.lock();
    entry->done = true;
    finished_.notify_all();
  }
}

void CallQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiting_.clear();
  finished_.notify_all();
}

void CallQueue::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

}  // namespace mivel
