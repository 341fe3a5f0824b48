#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace mivel::test {

// A client of a web server that speaks HTTP byte by byte, from one of the loopback addresses.
class RawClient {
 public:
  RawClient(uint16_t port, const char* from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Sends bytes while reading what comes back, so that an answer the server gives before it
  // stops reading is kept; false once the server takes no more.
  bool sendReading(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      pollfd entry{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&entry, 1, 10000) <= 0) return false;
      if ((entry.revents & POLLIN) != 0 && !receive()) return false;
      if ((entry.revents & POLLOUT) == 0) continue;
      const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (count > 0) sent += static_cast<size_t>(count);
    }
    return true;
  }
  // Reads until `done` holds for what came, the server closes, or the time is up.
  template <class Done>
  std::string readUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(received_) && !closed_ && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) receive();
    }
    return received_;
  }
  // The answers that came so far, until `count` of them did.
  std::string answers(size_t count) {
    return readUntil([count](const std::string& text) { return answersIn(text) >= count; });
  }
  // Whether the server closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds timeout) {
    readUntil([](const std::string&) { return false; }, timeout);
    return closed_;
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  // The statuses of the answers that came so far, one after the other, interim ones too.
  std::vector<int> statuses() const {
    std::vector<int> found;
    for (size_t at = 0; received_.compare(at, 9, "HTTP/1.1 ") == 0;) {
      found.push_back(std::atoi(received_.c_str() + at + 9));
      const size_t end = received_.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      const size_t field = received_.substr(at, end - at).find("\r\nContent-Length: ");
      const size_t length =
          field == std::string::npos ? 0 : std::strtoul(received_.c_str() + at + field + 18, nullptr, 10);
      at = end + 4 + length;
    }
    return found;
  }

  static size_t answersIn(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("HTTP/1.1 2"); at != std::string::npos;
         at = text.find("HTTP/1.1 2", at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  // Reads what came once; false when the server closed.
  bool receive() {
    char buffer[65536];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) {
      closed_ = true;
    } else {
      received_.append(buffer, static_cast<size_t>(count));
    }
    return !closed_;
  }

  int fd_;
  std::string received_;
  bool closed_ = false;
  bool connected_ = false;
};

}  // namespace mivel::test
