#pragma once

namespace mivel {

// An eventfd (non-blocking, closed on exec) that polls readable once signalled, until drained;
// throws Exception when the system has none to give.
int makeEventFd();
void signalEventFd(int fd);
void drainEventFd(int fd);

}  // namespace mivel
