/*
 * Wraps POSIX calls for IPv4 TCP sockets, poll waits and host name lookup. Calls that set up or
 * query a socket throw SocketException through fail. send and receive instead return the system's
 * result and keep errno in lastError_. The three poll functions share pollDescriptors, which turns
 * a microsecond time-out into a deadline so that signals neither shorten nor stretch the wait.
 * Sockets made by tcp and by accept both get TCP_NODELAY.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Interrupted.h"
#include "platform/SocketException.h"

namespace mivel {

namespace {

[[noreturn]] void fail(const char* what) {
  // errno is copied before the message is built, since building it may change errno.
  int error = errno;
  throw SocketException(std::string(what) + ": " + std::strerror(error), error);
}

sockaddr_in toSockaddr(const InternetAddress& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // InternetAddress holds host order and sockaddr_in wants network order, so the port and the
  // address are both converted.
  sa.sin_port = htons(address.port());
  sa.sin_addr.s_addr = htonl(address.address());
  return sa;
}

InternetAddress fromSockaddr(const sockaddr_in& sa) {
  return InternetAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

}  // namespace

Socket::~Socket() {
  close();
}

// The source is left holding -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), blocking_(other.blocking_), lastError_(other.lastError_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // The check keeps a self-move from closing the very descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    blocking_ = other.blocking_;
    lastError_ = other.lastError_;
  }
  return *this;
}

namespace {
// Frames go out in chunks of a few KiB: held back until the previous one is acknowledged, as
// Nagle's algorithm would, each chunk waits for a round trip.
void sendAtOnce(int fd) {
  // A failure to set the option is ignored, and the socket is used as it is.
  int value = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}
}  // namespace

Socket Socket::tcp() {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started by exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sendAtOnce(fd);
  return Socket(fd);
}

void Socket::setBlocking(bool blocking) {
  // The flags are read and written back so that only O_NONBLOCK changes; blocking_ is updated only
  // after both calls succeed.
  int flags = retryInterrupted([&] { return ::fcntl(fd_, F_GETFL); });
  if (flags < 0) fail("fcntl");
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (retryInterrupted([&] { return ::fcntl(fd_, F_SETFL, flags); }) < 0) fail("fcntl");
  blocking_ = blocking;
}

void Socket::setReuseAddress(bool reuse) {
  int value = reuse ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0) fail("setsockopt");
}

void Socket::bind(const InternetAddress& address) {
  sockaddr_in sa = toSockaddr(address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
}

void Socket::listen(int backlog) {
  if (::listen(fd_, backlog) != 0) fail("listen");
}

bool Socket::connect(const InternetAddress& address) {
  sockaddr_in sa = toSockaddr(address);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  fail("connect");
}

int Socket::pendingError() const {
  int error = 0;
  socklen_t length = sizeof error;
  // When getsockopt itself fails, its errno is returned, so any non-zero result means the
  // connection failed.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

std::optional<std::pair<Socket, InternetAddress>> Socket::accept() {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  // The accepted descriptor is close-on-exec, like those from tcp().
  int fd = retryInterrupted(
      [&] { return ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC); });
  if (fd < 0) {
    // The caller may have given up between poll and accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
    fail("accept");
  }
  sendAtOnce(fd);
  return std::make_pair(Socket(fd), fromSockaddr(sa));
}

ssize_t Socket::send(const uint8_t* data, size_t size) {
  ssize_t result = retryInterrupted([&] { return ::send(fd_, data, size, MSG_NOSIGNAL); });
  // lastError_ is cleared on success, so it never shows an error from an earlier call.
  lastError_ = result < 0 ? errno : 0;
  return result;
}

ssize_t Socket::receive(uint8_t* data, size_t size) {
  ssize_t result = retryInterrupted([&] { return ::recv(fd_, data, size, 0); });
  lastError_ = result < 0 ? errno : 0;
  return result;
}

void Socket::shutdown(int how) {
  // On a closed socket this does nothing.
  if (fd_ >= 0) ::shutdown(fd_, how);
}

void Socket::close() {
  if (fd_ >= 0) {
    // close is not repeated after EINTR: the descriptor is gone either way on Linux.
    ::close(fd_);
    // Marking the socket closed makes a second close, and the destructor, do nothing.
    fd_ = -1;
  }
}

InternetAddress Socket::localAddress() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) fail("getsockname");
  return fromSockaddr(sa);
}

InternetAddress Socket::peerAddress() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) fail("getpeername");
  return fromSockaddr(sa);
}

namespace {

short pollEvents(short wanted) {
  short events = 0;
  if (wanted & Socket::kReadable) events |= POLLIN;
  if (wanted & Socket::kWritable) events |= POLLOUT;
  return events;
}

int pollDescriptors(pollfd* descriptors, size_t count, int64_t timeoutUs) {
  // A signal neither ends the wait early nor lengthens it.
  const int64_t deadlineUs = timeoutUs < 0 ? -1 : monotonicMs() * 1000 + timeoutUs;
  bool first = true;
  return retryInterrupted([&] {
    // revents are cleared before each try, so a retried call never reports events left from the
    // interrupted one.
    for (size_t i = 0; i < count; ++i) descriptors[i].revents = 0;
    timespec span{};
    // The limit stays null when deadlineUs is -1, and ppoll then waits without end.
    timespec* limit = nullptr;
    if (deadlineUs >= 0) {
      // The first try uses the exact time-out; after a signal, what is left of it.
      int64_t left = first ? timeoutUs : std::max<int64_t>(0, deadlineUs - monotonicMs() * 1000);
      // For example, 2,500,000 microseconds left become 2 seconds and 500,000,000 nanoseconds.
      span.tv_sec = static_cast<time_t>(left / 1000000);
      span.tv_nsec = static_cast<long>((left % 1000000) * 1000);
      limit = &span;
    }
    first = false;
    // No signal mask is passed, so ppoll acts as poll with a finer time-out.
    return ::ppoll(descriptors, count, limit, nullptr);
  });
}

}  // namespace

int pollSocket(int descriptor, short wanted, int64_t timeoutUs, short& events) {
  pollfd entry{descriptor, pollEvents(wanted), 0};
  int result = pollDescriptors(&entry, 1, timeoutUs);
  events = entry.revents;
  return result;
}

int pollSockets(std::span<PollEntry> entries, int64_t timeoutUs) {
  // The entries are copied into pollfd form and the results copied back in the same order.
  std::vector<pollfd> descriptors(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    descriptors[i] = pollfd{entries[i].descriptor, pollEvents(entries[i].wanted), 0};
  }
  int result = pollDescriptors(descriptors.data(), descriptors.size(), timeoutUs);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].events = descriptors[i].revents;
  return result;
}

int pollHandles(std::vector<pollfd>& fds, int64_t timeoutMs) {
  // Milliseconds become microseconds, and any negative time-out becomes -1, meaning no limit.
  return pollDescriptors(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs * 1000);
}

bool pollReady(short wanted, short events) {
  // Error and hang-up count for any readiness asked, so a caller waiting only to write still wakes
  // and learns of the failure from its next call.
  short accepted = POLLERR | POLLHUP;
  if (wanted & Socket::kReadable) accepted |= POLLIN | POLLRDHUP;
  if (wanted & Socket::kWritable) accepted |= POLLOUT;
  return (events & accepted) != 0;
}

std::vector<uint32_t> resolveHost(const std::string& name) {
  addrinfo hints{};
  // Only IPv4 stream results are asked for; dotted text resolves to itself.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    // The exception's code is the getaddrinfo status, not errno.
    throw HostResolutionError("cannot resolve host `" + name + "': " + ::gai_strerror(status),
                              status);
  }
  std::vector<uint32_t> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    // A duplicate is dropped and the first occurrence keeps its place, so the resolver's order is
    // kept.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) throw HostResolutionError("no IPv4 address for host `" + name + "'");
  return addresses;
}

std::string localHostName() {
  // The last byte is never passed to gethostname and stays zero, so the name is terminated even
  // when cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) fail("gethostname");
  return name;
}

uint32_t firstHostAddress() {
  // front() always has an element here, because resolveHost throws rather than return an empty
  // list.
  return resolveHost(localHostName()).front();
}

}  // namespace mivel
