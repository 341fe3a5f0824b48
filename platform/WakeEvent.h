#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace mivel {

// A descriptor that other threads make readable, so that a thread waiting in poll on its
// sockets also wakes for mail or for a change of the links it watches. Signals add up until
// drained; signal is safe from any thread.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void signal();
  // Forgets every signal so far.
  void drain();
  int handle() const { return fd_; }

 private:
  int fd_;
};

// The wake events of everyone watching one thing (a table of links); safe from any thread.
class WakeEvents {
 public:
  // Adds the event unless it is there already.
  void add(std::shared_ptr<WakeEvent> event);
  void signal();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<WakeEvent>> events_;
};

}  // namespace mivel
