/*
 * Runs one enciphered peer link over a non-blocking TCP socket. It connects or listens, exchanges
 * a handshake that sets up a send cipher and a receive cipher, and then sends and receives framed
 * commands. Received bytes are deciphered into one buffer, where pumpFrames cuts out frames by
 * their length field and queues them as raw commands. progress_ keeps a half-read frame between
 * calls, so a time-out loses nothing. Every wait is a poll whose budget comes from the time-out
 * and an optional deadline.
 */
#include "protocol/NyConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Random.h"
#include "protocol/CommandCounts.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/ProtocolKeyStore.h"

namespace mivel {

namespace {

// Six random bytes open each direction of the stream; bytes 2 to 5 are the cipher key, and the
// first two are sent but never used.
constexpr size_t kKeyMaterialSize = 6;
constexpr size_t kKeyOffset = 2;
constexpr size_t kKeySize = 4;
// Longest sleep of the pacing: its counter stops growing here.
constexpr uint32_t kMaxPaceCounter = 100;

// Decodes a little-endian 32-bit length from the first four bytes of a frame, the same layout
// NyCommand writes.
uint32_t readLength(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

// The buffer is not cleared: pages that no frame reaches cost no memory, and a connection
// costs little to make.
NyConnection::NyConnection()
    : buffer_(std::make_unique_for_overwrite<uint8_t[]>(kReceiveBufferSize)),
      bufferSize_(kReceiveBufferSize) {}

NyConnection::~NyConnection() {
  close();
}

// Adopts an already connected socket, so the link counts as open at once. It is made non-blocking
// because every later wait goes through poll.
std::unique_ptr<NyConnection> NyConnection::fromSocket(Socket socket,
                                                       const InternetAddress& remote) {
  auto connection = std::make_unique<NyConnection>();
  connection->socket_ = std::move(socket);
  connection->socket_.setBlocking(false);
  connection->remote_ = remote;
  connection->open_ = true;
  connection->openedAt_ = nowSeconds();
  return connection;
}

void NyConnection::closeSocket() {
  socket_.close();
}

// The counter climbs by one on each call while the combined rate is at or under limit, up to 100,
// and falls by one on each call above it; the call then sleeps 10 ms per count. Example: three
// calls in a row under the limit sleep 10, 20 and 30 ms.
void NyConnection::pace(uint32_t limit, uint32_t& counter) {
  if (rate() <= limit) {
    if (counter < kMaxPaceCounter) ++counter;
  } else if (counter != 0) {
    --counter;
  }
  if (counter != 0) sleepMs(10 * counter);
}

void NyConnection::setTimeout(uint32_t seconds, uint32_t microseconds) {
  timeoutSeconds_ = seconds;
  timeoutMicroseconds_ = microseconds;
}

// Zero or a negative value removes the deadline; any other value becomes an absolute monotonic
// time that every later wait checks.
void NyConnection::setDeadline(int64_t milliseconds) {
  deadlineMs_ = milliseconds <= 0 ? 0 : monotonicMs() + milliseconds;
}

// Returns the microseconds a poll may wait: -1 when neither a time-out nor a deadline is set,
// otherwise the time-out, cut down to whatever is left of the deadline. Example: a 2 s time-out
// with 500 ms left gives 500000. A deadline already passed throws before any poll. A waitless link
// waits only to send.
int64_t NyConnection::waitBudgetUs(bool sending) const {
  if (waitless_ && !sending) return 0;
  int64_t budget = -1;
  if (timeoutSeconds_ != 0 || timeoutMicroseconds_ != 0) {
    budget = static_cast<int64_t>(timeoutSeconds_) * 1000000 + timeoutMicroseconds_;
  }
  if (deadlineMs_ != 0) {
    int64_t left = (deadlineMs_ - monotonicMs()) * 1000;
    if (left <= 0) throw ConnectionTimeOut();
    budget = budget < 0 ? left : std::min(budget, left);
  }
  return budget;
}

void NyConnection::wait(int kind) {
  // A frame already queued counts as readable, so the caller is not held on the socket while a
  // command is waiting.
  if (kind == kWaitReadOrQueued && !queue_.empty()) return;
  if (!socket_.valid()) throw ConnectionClosed();
  short wanted = kind == kWaitWrite ? Socket::kWritable : Socket::kReadable;
  short events = 0;
  int result = pollSocket(socket_.handle(), wanted, waitBudgetUs(kind == kWaitWrite), events);
  if (result == 0) throw ConnectionTimeOut();
  // A failed poll, or events that pollReady does not accept for the wanted direction, becomes a
  // socket error that carries the poll result.
  if (result < 0 || !pollReady(wanted, events)) {
    throw SocketException("ソケットエラー(select)", result);
  }
}

NyProtocolHeader NyConnection::connect(const InternetAddress& address) {
  beginConnect(address);
  return handshake();
}

// Starts a non-blocking connect. When the socket connects at once, the link goes straight to the
// opening stage; otherwise the handshake completes the connect through finishConnect.
void NyConnection::beginConnect(const InternetAddress& address) {
  socket_ = Socket::tcp();
  socket_.setBlocking(false);
  remote_ = address;
  stage_ = Stage::kConnecting;
  bool made;
  try {
    made = socket_.connect(address);
  } catch (const SocketException& e) {
    throw SocketException("接続エラー", e.code());
  }
  if (made) markConnected();
}

void NyConnection::finishConnect() {
  short events = 0;
  int result = pollSocket(socket_.handle(), Socket::kWritable, waitBudgetUs(false), events);
  if (result == 0) throw ConnectionTimeOut();
  // A writable socket is not yet proof of a connection: pendingError reports a connect that was
  // refused or failed.
  if (result < 0 || !pollReady(Socket::kWritable, events) || socket_.pendingError() != 0) {
    throw SocketException("接続エラー", result);
  }
  markConnected();
}

void NyConnection::markConnected() {
  open_ = true;
  openedAt_ = nowSeconds();
  stage_ = Stage::kOpening;
}

void NyConnection::listen(uint16_t port, int backlog, uint32_t address) {
  Socket listener = Socket::tcp();
  listener.setReuseAddress(true);
  listener.bind(InternetAddress(address, port));
  listener.listen(backlog);
  // Non-blocking, so that a caller who gives up between wait and accept cannot block accept.
  listener.setBlocking(false);
  socket_ = std::move(listener);
  listening_ = true;
  open_ = true;
  openedAt_ = nowSeconds();
}

// Returns null when no caller is waiting. The new link takes over this listener's time-out.
std::unique_ptr<NyConnection> NyConnection::acceptCaller() {
  if (!socket_.valid() || !listening_) throw ConnectionClosed();
  auto caller = socket_.accept();
  if (!caller) return nullptr;
  auto connection = fromSocket(std::move(caller->first), caller->second);
  connection->setTimeout(timeoutSeconds_, timeoutMicroseconds_);
  return connection;
}

std::pair<std::unique_ptr<NyConnection>, NyProtocolHeader> NyConnection::accept() {
  auto connection = acceptCaller();
  if (!connection) throw ConnectionTimeOut();
  // The whole handshake gets kSetUpTimeouts times the per-wait time-out as its deadline, so a
  // caller that answers slowly cannot hold accept forever. Microseconds below one millisecond are
  // dropped: a 0 s 500 µs time-out gives 0 ms, and the deadline falls back to 1 ms.
  if (timeoutSeconds_ != 0 || timeoutMicroseconds_ != 0) {
    int64_t timeoutMs = static_cast<int64_t>(timeoutSeconds_) * 1000 + timeoutMicroseconds_ / 1000;
    connection->setDeadline(std::max<int64_t>(1, timeoutMs * kSetUpTimeouts));
  }
  NyProtocolHeader header = connection->handshake();
  return {std::move(connection), std::move(header)};
}

// XORs key bytes 1 to 3 with the handshake mask and leaves byte 0 unchanged. Both ends apply it
// after the opening, so both switch to the same masked key.
void NyConnection::maskKey(uint8_t* key) {
  const uint8_t mask = protocolKeys().handshakeMask;
  for (size_t i = 1; i < kKeySize; ++i) key[i] ^= mask;
}

void NyConnection::sendOpening() {
  uint8_t material[kKeyMaterialSize];
  for (uint8_t& byte : material) byte = static_cast<uint8_t>(randomNumber() % 256);
  // The opening frames are enciphered with the unmasked key, which is itself sent in clear just
  // ahead of them at the offset the peer reads it from.
  sendCipher_.setKey(std::span<const uint8_t>(material + kKeyOffset, kKeySize));

  NyLowVersion lowVersion;
  NyProtocolHeader ours = NyProtocolHeader::ours();
  Bytes lowFrame = lowVersion.toBytes();
  Bytes headerFrame = ours.toBytes();
  // crypt carries the stream on from call to call, so the two frames must be enciphered in the
  // order they are sent.
  sendCipher_.crypt(lowFrame);
  sendCipher_.crypt(headerFrame);
  Bytes opening(material, material + kKeyMaterialSize);
  opening.insert(opening.end(), lowFrame.begin(), lowFrame.end());
  opening.insert(opening.end(), headerFrame.begin(), headerFrame.end());
  // A failed send shows up as a peer that never answers.
  socket_.send(opening.data(), opening.size());

  // From here on, everything this end sends uses the masked key; the peer switches keys once it
  // has read our protocol header.
  uint8_t masked[kKeySize];
  std::memcpy(masked, material + kKeyOffset, kKeySize);
  maskKey(masked);
  sendCipher_.setKey(std::span<const uint8_t>(masked, kKeySize));
}

// The handshake can be resumed: stage_ records how far it got, so a call that ends in
// ConnectionTimeOut can be repeated and picks up at the same step.
NyProtocolHeader NyConnection::handshake() {
  if (stage_ == Stage::kConnecting) finishConnect();
  // Both ends send first and read afterwards, so neither waits for the other.
  if (stage_ == Stage::kOpening) {
    sendOpening();
    stage_ = Stage::kAwaitingKey;
  }
  if (stage_ == Stage::kAwaitingKey) {
    uint8_t peer[kKeyMaterialSize];
    // The key bytes arrive in clear, so nothing is deciphered here. A single receive must deliver
    // all six of them; fewer ends the handshake.
    if (receiveBytes(false, std::span<uint8_t>(peer, kKeyMaterialSize)) < kKeyMaterialSize) {
      throw NyBadCommand("通信暗号鍵の受信に失敗");
    }
    std::memcpy(peerKey_, peer + kKeyOffset, kKeySize);
    receiveCipher_.setKey(std::span<const uint8_t>(peerKey_, kKeySize));
    stage_ = Stage::kAwaitingHeader;
  }
  // Frames that arrive before the protocol header, such as the peer's low-version frame, are
  // dropped. headerTries_ is a member, so a resumed handshake keeps its count toward kHeaderTries.
  for (;;) {
    if (headerTries_ == kHeaderTries)
      throw NyBadCommand("Savroプロトコルヘッダ受信に失敗(トライオーバー)");
    std::unique_ptr<NyRawCommand> frame = receiveCommand();
    if (frame->code() == static_cast<uint8_t>(CommandCode::ProtocolHeader)) {
      // The receive key is switched right after the header. This is why receiveCommand reads
      // exactly one frame: no byte behind the header has been deciphered with the old key.
      maskKey(peerKey_);
      receiveCipher_.setKey(std::span<const uint8_t>(peerKey_, kKeySize));
      stage_ = Stage::kShaken;
      return NyProtocolHeader(*frame);
    }
    ++headerTries_;
    frame->clear();
  }
}

// Makes one receive of up to buffer.size() bytes, after a poll wait when the socket is
// non-blocking. The count is added to the receive rate, and deciphering carries on the receive
// stream. A result of 0 means the peer closed.
size_t NyConnection::receiveBytes(bool decipher, std::span<uint8_t> buffer) {
  if (!open_ || !socket_.valid()) throw ConnectionClosed();
  if (!socket_.blocking()) wait(kWaitRead);
  ssize_t result = socket_.receive(buffer.data(), buffer.size());
  if (result < 0) {
    // poll said readable, yet nothing came: as good as a time-out.
    if (socket_.lastError() == EAGAIN || socket_.lastError() == EWOULDBLOCK) {
      throw ConnectionTimeOut();
    }
    throw ReceiveError(static_cast<int>(result));
  }
  if (result == 0) throw ConnectionClosed();
  size_t count = static_cast<size_t>(result);
  received_.note(count, nowSeconds());
  if (decipher) receiveCipher_.crypt(buffer.first(count));
  return count;
}

// Bytes add up while within kRateWindowSeconds of the window's start. After that, or when the
// clock went back, a new window starts holding only this count.
void NyConnection::RateWindow::note(size_t count, int64_t now) {
  if (now - start < kRateWindowSeconds && now >= start) {
    bytes += count;
  } else {
    bytes = count;
    start = now;
  }
}

// Gives the average over the window so far, and 0 while start equals now. Example: 3000 bytes two
// seconds in gives 1500.
uint64_t NyConnection::RateWindow::perSecond(int64_t now) const {
  return now > start ? bytes / static_cast<uint64_t>(now - start) : 0;
}

// Sent and received rates are summed and capped at UINT32_MAX.
uint32_t NyConnection::rate() const {
  const int64_t now = nowSeconds();
  const uint64_t total = sent_.perSecond(now) + received_.perSecond(now);
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

uint32_t NyConnection::age() const {
  int64_t age = nowSeconds() - openedAt_;
  return age < 0 ? 0 : static_cast<uint32_t>(age);
}

// The whole frame is enciphered before any of it is sent, then written in chunks of at most
// kSendChunk, with a wait for writability before each write. The rate is counted per chunk.
void NyConnection::sendBytes(Bytes bytes) {
  if (!open_ || !socket_.valid()) throw ConnectionClosed();
  sendCipher_.crypt(bytes);
  size_t offset = 0;
  while (offset < bytes.size()) {
    size_t chunk = std::min(kSendChunk, bytes.size() - offset);
    // A chunk the socket took only in part is finished rather than given up: the peer's
    // cipher stream would otherwise lose its place.
    size_t sent = 0;
    while (sent < chunk) {
      if (!socket_.blocking()) wait(kWaitWrite);
      ssize_t result = socket_.send(bytes.data() + offset + sent, chunk - sent);
      if (result < 0) {
        // EAGAIN after poll reported the socket writable simply sends control round to wait again.
        if (socket_.lastError() == EAGAIN || socket_.lastError() == EWOULDBLOCK) continue;
        throw SendError(static_cast<int>(result));
      }
      sent += static_cast<size_t>(result);
    }
    sent_.note(chunk, nowSeconds());
    offset += chunk;
  }
}

void NyConnection::sendCommand(NyCommand& command) {
  Bytes frame = command.toBytes();
  const size_t frameBytes = frame.size();
  sendBytes(std::move(frame));
  // Counted only once the whole frame has gone out, so a failed send is not tallied.
  commandCounts::noteSent(command.code(), frameBytes);
}

std::unique_ptr<NyRawCommand> NyConnection::receiveCommand() {
  // Exactly one frame, no byte more: the handshake re-keys the stream right behind its header.
  while (queue_.empty()) pumpFrames(true);
  std::unique_ptr<NyRawCommand> command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

// Pumps at most once when nothing is queued. A socket failure is passed on only when that pump
// queued nothing, so frames read before the failure are handed out first.
std::unique_ptr<NyRawCommand> NyConnection::nextCommand() {
  if (queue_.empty()) {
    try {
      pump();
    } catch (const SocketException&) {
      if (queue_.empty()) throw;
    }
  }
  std::unique_ptr<NyRawCommand> command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

// Copies the frame, length field included, out of the shared buffer so the buffer can be reused;
// byte 4 is the code. Completing a frame resets the partial-frame clock.
void NyConnection::queueFrame(const Progress& p) {
  const uint8_t* frame = buffer_.get() + p.start;
  commandCounts::noteReceived(frame[4], 4 + p.length);
  queue_.push_back(std::make_unique<NyRawCommand>(Bytes(frame, frame + 4 + p.length)));
  partialSince_ = 0;
}

// True when a frame has stayed half-received for longer than milliseconds. The clock starts at the
// first time-out that leaves bytes in the buffer.
bool NyConnection::partialFrameOlderThan(int64_t milliseconds) const {
  return partialSince_ != 0 && monotonicMs() - partialSince_ > milliseconds;
}

// Only ever grows the buffer, copying the live bytes to the same offset; callers compact first, so
// start is 0.
void NyConnection::growBuffer(size_t size, const Progress& p) {
  if (bufferSize_ >= size) return;
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(size);
  std::memcpy(grown.get() + p.start, buffer_.get() + p.start, p.available);
  buffer_ = std::move(grown);
  bufferSize_ = size;
}

// Moves the unread bytes to the front of the buffer, so the space after them can take the rest of
// the frame.
void NyConnection::compact(Progress& p) {
  if (p.start == 0) return;
  std::memmove(buffer_.get(), buffer_.get() + p.start, p.available);
  p.start = 0;
}

void NyConnection::pump() {
  pumpFrames(false);
}

// Works on a copy of progress_ and writes it back at every exit that keeps state. Phase 1 means
// the length field must be read (again), and phase 2 means the length is known and the body is
// being read; in phase 0, bytes already in the buffer are used before any read.
void NyConnection::pumpFrames(bool exact) {
  if (!open_ || !socket_.valid()) throw ConnectionClosed();
  Progress p = progress_;
  uint32_t phaseOnTimeOut = 1;
  try {
    for (;;) {
      if (p.phase != 2) {
        if (p.phase == 1 || p.available < 4) {
          phaseOnTimeOut = 1;
          compact(p);
          // With exact set, reads stop at the end of the length field, so the cipher never runs
          // past the frame. Otherwise one receive may fill the buffer with several frames.
          const size_t end = exact ? p.start + 4 : bufferSize_;
          while (p.available < 4) {
            size_t from = p.start + p.available;
            p.available += static_cast<uint32_t>(
                receiveBytes(true, std::span<uint8_t>(buffer_.get() + from, end - from)));
          }
        }
        p.length = readLength(buffer_.get() + p.start);
        if (p.length > NyCommand::kMaxFrameLength || p.length == 0) {
          // Kept as the frame in progress, so every later read meets it again: the bytes
          // behind it would be taken for frames they are not.
          p.phase = 1;
          progress_ = p;
          throw DecryptError(p.length);
        }
        const uint32_t body = p.available - 4;
        // The buffer holds exactly this frame: it is queued, and the progress starts over.
        if (body == p.length) {
          queueFrame(p);
          progress_ = Progress();
          return;
        }
        // There are more bytes than this frame needs: it is queued and the loop moves on to the
        // next frame. Example: 30 bytes available with a length of 10 leaves 16 bytes, starting at
        // start + 14.
        if (body > p.length) {
          queueFrame(p);
          p.start += p.length + 4;
          p.available -= p.length + 4;
          p.phase = 0;
          if (exact) {
            progress_ = p;
            return;
          }
          continue;
        }
        // The body is short, so the partial frame moves to the front and the buffer is made big
        // enough to hold it whole, then exactly the rest is read.
        compact(p);
        growBuffer(static_cast<size_t>(p.start) + p.length + 4, p);
        p.phase = 2;
      }
      phaseOnTimeOut = 2;
      // Reads stop at the end of this frame, so no byte of the next frame is deciphered ahead of
      // time.
      while (p.available - 4 < p.length) {
        size_t from = p.start + p.available;
        size_t end = static_cast<size_t>(p.start) + p.length + 4;
        p.available += static_cast<uint32_t>(
            receiveBytes(true, std::span<uint8_t>(buffer_.get() + from, end - from)));
      }
      queueFrame(p);
      progress_ = Progress();
      return;
    }
  } catch (const ConnectionTimeOut&) {
    // Records where the time-out struck, on the length field (1) or on the body (2), so the next
    // call resumes there with the bytes read so far.
    p.phase = phaseOnTimeOut;
    progress_ = p;
    if (p.available > 0 && partialSince_ == 0) partialSince_ = monotonicMs();
    throw;
  }
}

// Shuts down both directions before closing the socket, then drops buffered bytes, the partial
// frame and queued commands, and frees the receive buffer. A second call finds the socket invalid
// and only resets this state.
void NyConnection::close() {
  if (socket_.valid()) {
    socket_.shutdown(SHUT_WR);
    socket_.shutdown(SHUT_RD);
    socket_.close();
  }
  open_ = false;
  listening_ = false;
  progress_ = Progress();
  partialSince_ = 0;
  buffer_.reset();
  bufferSize_ = 0;
  for (auto& command : queue_) command->clear();
  queue_.clear();
}

}  // namespace mivel
