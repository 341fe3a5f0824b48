#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace mivel::test {

// A TCP port on the loopback that nothing uses right now. Taken below the system's range of
// ephemeral ports, so that an outgoing connection of another test cannot grab it between this
// check and its use; each test process starts at its own place in the range.
inline uint16_t freePort() {
  constexpr uint32_t kFirst = 20000;
  constexpr uint32_t kCount = 12000;
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 97u};
  for (uint32_t tries = 0; tries < kCount; ++tries) {
    const auto port = static_cast<uint16_t>(kFirst + next.fetch_add(1) % kCount);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

// `count` free ports, all different.
inline std::vector<uint16_t> freePorts(size_t count) {
  std::vector<uint16_t> ports;
  while (ports.size() < count) {
    uint16_t port = freePort();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

constexpr uint32_t kLoopback = 0x7F000001;

}  // namespace mivel::test
