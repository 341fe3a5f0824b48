#include "platform/WakeEvent.h"

#include <unistd.h>

#include <algorithm>

#include "platform/EventFd.h"

namespace mivel {

WakeEvent::WakeEvent() : fd_(makeEventFd()) {}

WakeEvent::~WakeEvent() {
  ::close(fd_);
}

void WakeEvent::signal() {
  signalEventFd(fd_);
}

void WakeEvent::drain() {
  drainEventFd(fd_);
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

}  // namespace mivel
