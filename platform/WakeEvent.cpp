/*
 * Wraps a Linux eventfd counter as a descriptor that other threads can make readable, and keeps a
 * list of such events that one signal call wakes together. Each write adds to the counter and one
 * read empties it, so the descriptor polls readable from the first signal until drain.
 */
#include "platform/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Exception.h"

namespace mivel {

// Non-blocking, so that drain on a counter already at zero returns at once instead of waiting;
// close-on-exec keeps the descriptor out of child processes.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw Exception(std::string("eventfd: ") + std::strerror(errno));
}

WakeEvent::~WakeEvent() {
  ::close(fd_);
}

void WakeEvent::signal() {
  const uint64_t one = 1;
  // A full counter already polls readable: nothing is lost by a failed write.
  [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeEvent::drain() {
  uint64_t count;
  [[maybe_unused]] ssize_t read = ::read(fd_, &count, sizeof count);
}

void WakeEvents::add(std::shared_ptr<WakeEvent> event) {
  std::lock_guard lock(mutex_);
  // Events are compared by pointer, so adding the same shared event twice still signals it only
  // once.
  if (std::find(events_.begin(), events_.end(), event) == events_.end()) {
    events_.push_back(std::move(event));
  }
}

void WakeEvents::signal() {
  std::lock_guard lock(mutex_);
  for (const auto& event : events_) event->signal();
}

}  // namespace mivel
