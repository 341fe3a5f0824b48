#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>

#include "platform/InternetAddress.h"
#include "platform/Socket.h"
#include "protocol/ConnectionExceptions.h"
#include "protocol/NyBadCommand.h"
#include "protocol/NyProtocolHeader.h"
#include "protocol/NyRawCommand.h"
#include "protocol/RC4.h"
#include "protocol/WireBytes.h"

namespace mivel {

// One TCP connection to another node, or the listening socket that accepts them. It runs the
// handshake that keys the two RC4 streams, then carries command frames through them: read
// one frame at a time (handshake, negotiation), or pumped into a queue (the polling of links).
// Used by one task at a time; it holds no lock.
class NyConnection {
 public:
  static constexpr size_t kReceiveBufferSize = 1048576;
  // A block's whole frame goes to the socket in one call: every smaller piece costs a system
  // call on each side and wakes the reader for a part of a frame.
  static constexpr size_t kSendChunk = 131072;
  // Frames read while looking for the peer's protocol header before giving up.
  static constexpr int kHeaderTries = 3;
  static constexpr int64_t kRateWindowSeconds = 30;
  // The time-outs a peer has for the whole set-up of a link, and for one frame once begun, so
  // that trickled bytes cannot hold a link's owner for long.
  static constexpr int kSetUpTimeouts = 4;

  // What wait() waits for.
  enum WaitKind : int {
    kWaitReadOrQueued = 0,  // readable, but return at once while commands are queued
    kWaitWrite = 1,
    kWaitRead = 2,
  };

  NyConnection();
  ~NyConnection();
  // A connection over a socket that is already connected (by other means than connect or
  // accept): non-blocking and open, the handshake not yet run.
  static std::unique_ptr<NyConnection> fromSocket(Socket socket, const InternetAddress& remote);
  NyConnection(const NyConnection&) = delete;
  NyConnection& operator=(const NyConnection&) = delete;

  void closeSocket();
  // Adaptive delay for transfer loops: slows down while the rate stays within the limit.
  void pace(uint32_t limit, uint32_t& counter);
  void paceFirst() { pace(firstPacingLimit_, firstPacingCounter_); }
  void paceSecond() { pace(secondPacingLimit_, secondPacingCounter_); }
  // Enciphers the bytes (in place) and sends them in chunks of kSendChunk.
  void sendBytes(Bytes bytes);
  // One receive into the buffer; returns the count.
  size_t receiveBytes(bool decipher, std::span<uint8_t> buffer);
  // Runs the handshake and returns the peer's header. After a ConnectionTimeOut it goes on
  // from where it stopped; a connection begun by beginConnect is made first.
  NyProtocolHeader handshake();
  // Reads whatever the socket has and queues every complete frame. A time-out in the middle
  // of a frame keeps what was read; the next call goes on from there.
  void pump();
  // Bytes per second sent plus received, over the current rate windows.
  uint32_t rate() const;
  // Seconds since the connection was opened.
  uint32_t age() const;
  size_t queuedCount() const { return queue_.size(); }
  InternetAddress remoteAddress() const { return remote_; }
  // The local end of the socket (the port a listener was given, for one).
  InternetAddress localAddress() const { return socket_.localAddress(); }
  void close();

  void setTimeout(uint32_t seconds, uint32_t microseconds);
  void clearTimeout() { setTimeout(0, 0); }
  // Socket handle, or -1 without a socket.
  int handle() const { return socket_.handle(); }
  // Listens on the port of one local IPv4 address (host order; 0: every address of the host).
  void listen(uint16_t port, int backlog, uint32_t address = 0);
  // Takes one caller from the listening socket and runs the handshake with it. Throws
  // ConnectionTimeOut when nobody is waiting.
  std::pair<std::unique_ptr<NyConnection>, NyProtocolHeader> accept();
  // Takes one caller without a handshake (it inherits the listener's time-out); none when
  // nobody is waiting.
  std::unique_ptr<NyConnection> acceptCaller();
  NyProtocolHeader connect(const InternetAddress& address);
  // Starts a connection without waiting for it; handshake() finishes it.
  void beginConnect(const InternetAddress& address);
  // True while a connection begun by beginConnect is not made yet.
  bool connecting() const { return stage_ == Stage::kConnecting; }
  void wait(int kind);
  // The oldest queued command, or else one frame read blocking.
  std::unique_ptr<NyRawCommand> receiveCommand();
  // The oldest queued command, pumping first when none is queued.
  std::unique_ptr<NyRawCommand> nextCommand();
  void sendCommand(NyCommand& command);
  bool isOpen() const { return open_; }
  bool isListening() const { return listening_; }
  uint32_t firstPacingLimit() const { return firstPacingLimit_; }
  void setFirstPacingLimit(uint32_t limit) { firstPacingLimit_ = limit; }
  void setBlocking(bool blocking) { socket_.setBlocking(blocking); }

  // Bounds every wait from now on: none goes past `milliseconds` from now. 0 removes it.
  void setDeadline(int64_t milliseconds);
  void clearDeadline() { deadlineMs_ = 0; }
  // For an owner that polls the socket itself: reads, and the wait for a connection, only look
  // at the socket and throw ConnectionTimeOut at once when it is not ready. Sends still wait,
  // which never happens in a set-up: it sends far less than a socket's buffer holds.
  void setWaitless(bool waitless) { waitless_ = waitless; }
  bool waitless() const { return waitless_; }
  // True when part of a frame came in more than `milliseconds` ago and the rest has not.
  bool partialFrameOlderThan(int64_t milliseconds) const;

 private:
  struct Progress {
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t available = 0;
    uint32_t phase = 0;  // 0 idle, 1 reading a length field, 2 reading a frame body
  };

  // Bytes moved in one direction since the window began (seconds); a window lasts
  // kRateWindowSeconds, and the next transfer after it starts a new one.
  struct RateWindow {
    uint64_t bytes = 0;
    int64_t start = 0;
    void note(size_t count, int64_t now);
    // Bytes per second; nothing for a window that began this second.
    uint64_t perSecond(int64_t now) const;
  };

  // Where a handshake stands.
  enum class Stage : uint8_t { kConnecting, kOpening, kAwaitingKey, kAwaitingHeader, kShaken };

  // Microseconds a wait may take (negative: no limit), or ConnectionTimeOut past the deadline.
  // A waitless connection does not wait for anything but sending.
  int64_t waitBudgetUs(bool sending) const;
  void finishConnect();
  void markConnected();
  void sendOpening();
  // The pump; an exact one reads no byte past the frame it completes, for a stream whose
  // keys change right behind that frame.
  void pumpFrames(bool exact);
  void queueFrame(const Progress& progress);
  // Moves a partial frame to the front of the buffer, so that the rest always fits behind it.
  void compact(Progress& progress);
  // Makes the buffer hold at least `size` bytes, keeping the frame in progress.
  void growBuffer(size_t size, const Progress& progress);
  static void maskKey(uint8_t* key);

  Progress progress_;
  InternetAddress remote_;
  Socket socket_;
  RC4 receiveCipher_;
  RC4 sendCipher_;
  uint32_t timeoutSeconds_ = 0;
  uint32_t timeoutMicroseconds_ = 0;
  bool listening_ = false;
  std::deque<std::unique_ptr<NyRawCommand>> queue_;
  bool open_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  uint32_t firstPacingLimit_ = 0;
  uint32_t firstPacingCounter_ = 0;
  uint32_t secondPacingLimit_ = 0;
  uint32_t secondPacingCounter_ = 0;
  RateWindow received_;
  RateWindow sent_;
  int64_t openedAt_ = 0;
  int64_t deadlineMs_ = 0;
  bool waitless_ = false;
  // Monotonic time at which the frame being read was found unfinished; 0 when none is.
  int64_t partialSince_ = 0;
  Stage stage_ = Stage::kOpening;
  uint8_t peerKey_[4] = {};
  int headerTries_ = 0;
};

}  // namespace mivel
