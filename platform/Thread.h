#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace mivel {

// An operating-system thread with an object of its own, so that code running on it can find
// "its" thread (and through it its task). Subclasses override run(); its return value is the
// thread's result.
class Thread {
 public:
  enum State : int { kNotStarted = 0, kRunning = 1, kEnded = 2 };

  // Priority levels as the engine names them; mapped onto nice values.
  static constexpr int kPriorityIdle = -15;
  static constexpr int kPriorityNormal = 0;

  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread; returns once the thread runs and its id is known.
  void start();
  // Runs the body on the calling thread instead, as start and join would, for a body that must
  // own the process's main thread (a window's event loop).
  void runOnCallingThread();
  // Waits for the end of the thread. Joining the current thread or a thread never started
  // returns at once.
  void join();
  // Waits at most timeoutMs; true when the thread has ended.
  bool join(uint32_t timeoutMs);

  State state() const;
  int result() const;
  // Operating-system id of the thread (0 before start).
  uint32_t osThreadId() const;
  bool isCurrent() const;
  // Lowers or raises the scheduling priority of this thread (Windows-style levels).
  void setPriority(int level);

  // The Thread object of the calling thread, or nullptr on a thread not made by this class.
  static Thread* current();
  static uint32_t currentOsThreadId();
  // Sets the priority of the calling thread, whatever made it.
  static void setCurrentPriority(int level);

 protected:
  virtual int run() = 0;
  // Runs on the thread once its state reads ended; what it throws is dropped.
  virtual void ended() {}

 private:
  void body();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = kNotStarted;
  int result_ = 0;
  uint32_t osThreadId_ = 0;
  std::thread thread_;
};

// A Thread that runs a function; handy for helpers and tests.
class FunctionThread : public Thread {
 public:
  explicit FunctionThread(std::function<int()> body) : body_(std::move(body)) {}
  ~FunctionThread() override { join(); }

 protected:
  int run() override { return body_(); }

 private:
  std::function<int()> body_;
};

}  // namespace mivel
