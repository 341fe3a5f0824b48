#include "platform/Thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace mivel {

namespace {
thread_local Thread* currentThread = nullptr;

int niceFor(int level) {
  // Windows levels run from -15 (idle) to 15 (time critical); nice from 19 to -20.
  return level <= Thread::kPriorityIdle ? 19 : -level;
}
}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
  // A thread object must not die under its running thread; callers join first.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Thread::start() {
  std::unique_lock lock(mutex_);
  if (state_ != kNotStarted) return;
  thread_ = std::thread([this] { body(); });
  changed_.wait(lock, [this] { return osThreadId_ != 0; });
}

void Thread::runOnCallingThread() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != kNotStarted) return;
  }
  Thread* outer = currentThread;
  body();
  currentThread = outer;
}

void Thread::body() {
  currentThread = this;
  {
    std::lock_guard lock(mutex_);
    osThreadId_ = currentOsThreadId();
    state_ = kRunning;
  }
  changed_.notify_all();
  int r = 1;
  try {
    r = run();
  } catch (...) {
    // run() implementations catch their own failures; this only keeps the process alive.
    r = 1;
  }
  {
    std::lock_guard lock(mutex_);
    result_ = r;
    state_ = kEnded;
  }
  changed_.notify_all();
  try {
    ended();
  } catch (...) {
  }
  currentThread = nullptr;
}

void Thread::join() {
  if (isCurrent()) return;
  if (thread_.joinable()) thread_.join();
}

bool Thread::join(uint32_t timeoutMs) {
  if (isCurrent()) return false;
  {
    std::unique_lock lock(mutex_);
    if (state_ == kNotStarted) return true;
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return state_ == kEnded; })) {
      return false;
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

Thread::State Thread::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

int Thread::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

uint32_t Thread::osThreadId() const {
  std::lock_guard lock(mutex_);
  return osThreadId_;
}

bool Thread::isCurrent() const { return currentThread == this; }

void Thread::setPriority(int level) {
  uint32_t id = osThreadId();
  if (id == 0) return;
  // Failure (raising priority without the right) is harmless: the thread keeps its priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(id), niceFor(level));
}

Thread* Thread::current() { return currentThread; }

uint32_t Thread::currentOsThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void Thread::setCurrentPriority(int level) {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(currentOsThreadId()), niceFor(level));
}

}  // namespace mivel
