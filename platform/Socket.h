#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/InternetAddress.h"

namespace mivel {

// A TCP socket over IPv4; owns its descriptor and closes it when dropped. System call
// failures throw SocketException with the system's text and errno as the code.
class Socket {
 public:
  // What a caller waits for with poll.
  enum Readiness : short { kReadable = 1, kWritable = 2 };

  Socket() = default;
  explicit Socket(int descriptor) : fd_(descriptor) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Socket tcp();

  int handle() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  bool blocking() const { return blocking_; }
  void setBlocking(bool blocking);
  void setReuseAddress(bool reuse);

  // Binds to the address; address 0 means every local address.
  void bind(const InternetAddress& address);
  void listen(int backlog);
  // Starts a connection. True when it is made at once; false while it is still in progress
  // on a non-blocking socket (finish it with poll for writing, then pendingError).
  bool connect(const InternetAddress& address);
  // The error of a finished non-blocking connect, 0 when it succeeded.
  int pendingError() const;
  // One caller from a listening socket; none when a non-blocking socket has nobody waiting.
  std::optional<std::pair<Socket, InternetAddress>> accept();

  // One send or receive. The result is the system's: a count, 0 at the peer's end of stream
  // (receive), or -1 with lastError() telling why. Never raises SIGPIPE.
  ssize_t send(const uint8_t* data, size_t size);
  ssize_t receive(uint8_t* data, size_t size);
  int lastError() const { return lastError_; }

  // SHUT_RD, SHUT_WR or SHUT_RDWR; failures are ignored (the peer may be gone already).
  void shutdown(int how);
  void close();

  InternetAddress localAddress() const;
  InternetAddress peerAddress() const;

 private:
  int fd_ = -1;
  bool blocking_ = true;
  int lastError_ = 0;
};

// Waits until the descriptor is ready for the readiness asked (Socket::Readiness bits), at
// most timeoutUs microseconds (negative: without limit). Returns the poll result: 1 with
// the ready events in `events`, 0 on time-out, -1 on failure (errno kept).
int pollSocket(int descriptor, short wanted, int64_t timeoutUs, short& events);

// One descriptor of a wait on several: what it waits for (Socket::Readiness bits), and the
// events poll returned for it (0 when it is not ready).
struct PollEntry {
  int descriptor = -1;
  short wanted = 0;
  short events = 0;
};

// The same wait on several descriptors at once; an empty list just waits the time out.
// Returns the number of ready entries, 0 on time-out, -1 on failure (errno kept).
int pollSockets(std::span<PollEntry> entries, int64_t timeoutUs);
// The same on raw descriptors (events as poll takes them), with a time-out in milliseconds
// (negative: without limit).
int pollHandles(std::vector<pollfd>& fds, int64_t timeoutMs);

// True when the events returned by pollSocket mean the wanted readiness, or a condition
// (error, hang-up) that the next send or receive will report.
bool pollReady(short wanted, short events);

// The IPv4 addresses of a host name or dotted text, in the resolver's order (host order).
// Throws HostResolutionError when there is none.
std::vector<uint32_t> resolveHost(const std::string& name);
// This machine's host name.
std::string localHostName();
// The first IPv4 address of this machine's host name.
uint32_t firstHostAddress();

}  // namespace mivel
