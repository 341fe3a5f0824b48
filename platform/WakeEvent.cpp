#include "platform/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/Exception.h"

namespace mivel {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw Exception(std::string("eventfd: ") + std::strerror(errno));
}

WakeEvent::~WakeEvent() {
  ::close(fd_);
}

void WakeEvent::signal() {
  const uint64_t one = 1;
  // Full only after 2^64 - 2 signals nobody drained; it is readable then anyway.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeEvent::drain() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

void WakeEvents::add(std::shared_ptr<WakeEvent> event) {
  std::lock_guard lock(mutex_);
  if (std::find(events_.begin(), events_.end(), event) == events_.end()) {
    events_.push_back(std::move(event));
  }
}

void WakeEvents::signal() {
  std::lock_guard lock(mutex_);
  for (const auto& event : events_) event->signal();
}

int pollHandles(std::vector<pollfd>& fds, int64_t timeoutMs) {
  const int timeout = timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeoutMs, INT_MAX));
  int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
  return ready < 0 ? 0 : ready;
}

}  // namespace mivel
