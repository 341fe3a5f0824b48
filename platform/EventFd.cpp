#include "platform/EventFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Exception.h"

namespace mivel {

int makeEventFd() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw Exception(std::string("eventfd: ") + std::strerror(errno));
  return fd;
}

void signalEventFd(int fd) {
  const uint64_t one = 1;
  // A full counter already polls readable: nothing is lost by a failed write.
  [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t read = ::read(fd, &count, sizeof count);
}

}  // namespace mivel
