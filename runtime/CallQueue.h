#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Exception.h"
#include "platform/WakeEvent.h"

namespace mivel {

// The owner did not take the call in time, or no longer takes calls; the call never ran.
class CallNotTaken : public Exception {
 public:
  using Exception::Exception;
};

// Work that other threads hand to one owning thread (a front end's), which runs it from its own
// loop: the loop waits for descriptor() beside its other descriptors and then calls runPending().
// Callers wait for their call with a deadline and get its result or what it threw.
class CallQueue {
 public:
  // Runs work on the owning thread and waits for it. Throws CallNotTaken when the owner has not
  // started it within timeoutMs (it is then dropped) or the queue is closed; a call already
  // running is waited for to its end. Must not be called from the owning thread.
  void call(std::function<void()> work, int timeoutMs);

  // On the owning thread: runs every call waiting now, oldest first.
  void runPending();
  // Polls readable while calls wait.
  int descriptor() const { return wake_.handle(); }
  // Refuses calls from now on and fails those still waiting (the owner is going away); open()
  // takes calls again.
  void close();
  void open();

 private:
  struct Call {
    std::function<void()> work;
    bool started = false;
    bool done = false;
    std::exception_ptr failure;
  };

  WakeEvent wake_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Call>> waiting_;
  bool closed_ = false;
};

}  // namespace mivel
