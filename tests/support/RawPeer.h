#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/NyCloseCommands.h"
#include "protocol/NyCommand.h"
#include "protocol/NyProtocolHeader.h"
#include "protocol/NyRawCommand.h"
#include "protocol/ProtocolKeyStore.h"
#include "protocol/RC4.h"

namespace mivel::test {

// A blocking TCP connection to a loopback port, from the given local address (every 127.x.y.z
// is this host, so one test can call from many addresses). Returns the descriptor.
inline int connectLoopback(uint16_t port, uint32_t from = 0x7F000001) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("raw peer: socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(0x7F000001);
  remote.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("raw peer: cannot connect: ") + std::strerror(error));
  }
  return fd;
}

// The far end of a link, written from the wire format alone: plain descriptor, its own RC4
// streams, blocking reads with a deadline. Lets tests speak to a NyConnection byte by byte,
// and misbehave where they need to.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }

  void writeAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("raw peer: send failed");
      done += static_cast<size_t>(n);
    }
  }

  // Reads exactly n bytes, or throws after the time limit / at the end of the stream.
  std::vector<uint8_t> readExactly(size_t n, int timeoutMs = 5000) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) throw std::runtime_error("raw peer: time-out");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) throw std::runtime_error("raw peer: stream ended");
      got += static_cast<size_t>(r);
    }
    return out;
  }

  // Whether anything (bytes, or the end of the stream) comes within the time.
  bool stirsWithin(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }

  // Whether the other side closes the stream within the time, whatever it says before.
  bool closedWithin(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left))) <= 0) return false;
      uint8_t bytes[4096];
      if (::recv(fd_, bytes, sizeof bytes, 0) <= 0) return true;
    }
  }

  // Whether the other side has closed the stream (after whatever it still had to say).
  bool endOfStream(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
  }

  // The opening of a handshake: key material and the frames before the header, all as this
  // side's first send, with the given header (version and name).
  void sendOpening(const NyProtocolHeader& header, size_t framesBefore = 1,
                   bool withHeader = true) {
    std::vector<uint8_t> material = {0x11, 0x22, 0x31, 0x42, 0x53, 0x64};
    sendCipher_.setKey(std::vector<uint8_t>(material.begin() + 2, material.end()));
    std::vector<uint8_t> frames;
    for (size_t i = 0; i < framesBefore; ++i) append(frames, NyLowVersion().toBytes());
    NyProtocolHeader copy = header;
    if (withHeader) append(frames, copy.toBytes());
    sendCipher_.crypt(frames);
    std::vector<uint8_t> out = material;
    append(out, std::move(frames));
    writeAll(out);
    std::vector<uint8_t> masked(material.begin() + 2, material.end());
    mask(masked);
    sendCipher_.setKey(masked);
  }

  // Reads the other side's opening; returns its header.
  NyProtocolHeader readOpening() {
    std::vector<uint8_t> material = readExactly(6);
    receiveCipher_.setKey(std::vector<uint8_t>(material.begin() + 2, material.end()));
    for (;;) {
      NyRawCommand frame = receive();
      if (frame.code() == 0) {
        std::vector<uint8_t> masked(material.begin() + 2, material.end());
        mask(masked);
        receiveCipher_.setKey(masked);
        return NyProtocolHeader(frame);
      }
    }
  }

  void handshake(uint32_t version = NyProtocolHeader::kVersion) {
    NyProtocolHeader header = NyProtocolHeader::ours();
    header.setVersion(version);
    sendOpening(header);
    readOpening();
  }

  // Enciphers and sends bytes as they are (frames, or anything).
  void sendRaw(std::vector<uint8_t> bytes) {
    sendCipher_.crypt(bytes);
    writeAll(bytes);
  }
  void send(NyCommand& command) { sendRaw(command.toBytes()); }

  NyRawCommand receive(int timeoutMs = 5000) {
    std::vector<uint8_t> length = readExactly(4, timeoutMs);
    receiveCipher_.crypt(length);
    uint32_t n = static_cast<uint32_t>(length[0]) | length[1] << 8 | length[2] << 16 |
                 static_cast<uint32_t>(length[3]) << 24;
    if (n == 0 || n > NyCommand::kMaxFrameLength) throw std::runtime_error("raw peer: bad length");
    std::vector<uint8_t> body = readExactly(n, timeoutMs);
    receiveCipher_.crypt(body);
    length.insert(length.end(), body.begin(), body.end());
    return NyRawCommand(std::move(length));
  }

 private:
  static void append(std::vector<uint8_t>& out, std::vector<uint8_t> frame) {
    out.insert(out.end(), frame.begin(), frame.end());
  }
  void mask(std::vector<uint8_t>& key) {
    for (size_t i = 1; i < key.size(); ++i) key[i] ^= protocolKeys().handshakeMask;
  }

  int fd_;
  RC4 sendCipher_;
  RC4 receiveCipher_;
};

}  // namespace mivel::test
