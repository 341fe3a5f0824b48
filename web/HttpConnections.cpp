/*
 * Serves HTTP from one poll loop on its own thread, while a pool of worker threads runs the
 * handler. The loop polls the wake event, the listener and every connection not being served, and
 * feeds the bytes it reads into each connection's RequestReader. A whole request goes to a worker
 * as an HttpExchange, and its answer comes back through finished_ under mutex_ and a wake signal,
 * to be written by takeFinished and writeSome. Each connection moves from reading to serving to
 * writing, then back to reading or on to closing. Only the loop thread touches connections_.
 */
#include "web/HttpConnections.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <tuple>

#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/Interrupted.h"
#include "platform/SocketException.h"
#include "runtime/Log.h"

namespace mivel {

namespace {

// Descriptors kept for the engine's own files, links and control clients, whatever the web
// clients do; and the connections the web server has at the least.
constexpr size_t kEngineReserve = 256;
// The floor of connections when descriptors are scarce, and the listen backlog, which also caps
// the accepts tried in one wakeup.
constexpr size_t kFewestConnections = 8;
constexpr int kBacklog = 128;
// After an accept fails for want of descriptors the listener rests this long, rather than
// being woken again and again by the caller that waits.
constexpr int kAcceptPauseMs = 250;
constexpr int kAcceptLogEveryMs = 60000;
// The receive buffer, which onReady keeps on the loop thread's stack.
constexpr size_t kReadSize = 16 * 1024;

// kServing: a worker holds the request, so the socket is not polled and no deadline runs;
// kClosing: the write side is shut and the client is awaited.
enum class Phase { kReading, kServing, kWriting, kClosing };

}  // namespace

void webLog(const std::string& message) {
  try {
    taskLog("web: " + message);
  } catch (const std::exception&) {
  }
}

size_t ConnectionLimits::atOnceWithin(size_t openFileLimit) {
  // Example: a limit of 1024 leaves 768, so the default 64 stays; a limit of 300 gives 44; any
  // limit under 264 gives 8.
  if (openFileLimit < kEngineReserve + kFewestConnections) return kFewestConnections;
  return std::min(ConnectionLimits().atOnce, openFileLimit - kEngineReserve);
}

struct HttpConnections::Connection {
  uint64_t id = 0;
  Socket socket;
  InternetAddress peer;
  Phase phase = Phase::kReading;
  RequestReader reader;
  // Bytes that came after the request in hand: the start of the next one.
  std::string pending;
  std::string out;
  size_t written = 0;
  bool closeAfterWriting = false;
  // The bytes being written are the interim "100 Continue"; the body comes next.
  bool interim = false;
  // continued: the 100 Continue for this request was already sent, so it goes at most once.
  // requests: answers taken back from workers, checked against requestsPerConnection.
  bool continued = false;
  size_t requests = 0;
  // When the phase ends at the latest; the request's own deadline while it is read.
  int64_t deadlineMs = 0;
  int64_t requestDeadlineMs = 0;
  // The last byte in or out, which decides who gives way to a newcomer.
  int64_t activeMs = 0;
};

// Threads that run the handler, a job at a time each.
class HttpConnections::Workers {
 public:
  explicit Workers(size_t count) {
    // Each thread captures this, so the destructor must join them all before the members go.
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  // Runs the jobs given, then ends the threads.
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        // On ending, a thread returns only once the queue is empty, so jobs posted before the
        // destructor still run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run outside the lock, so the other threads can take jobs meanwhile.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

bool HttpExchange::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = retryInterrupted(
        [&] { return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    // A send of zero bytes, or EAGAIN, waits for the socket to become writable; any other error
    // ends the send with false.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    short events = 0;
    if (pollSocket(socket_, Socket::kWritable, int64_t{writeMs_} * 1000, events) <= 0) {
      return false;
    }
  }
  return true;
}

bool HttpExchange::stream(std::string_view bytes) {
  if (socket_ < 0) return false;
  // Marks the exchange so that the loop drops the connection once the worker is done, instead of
  // writing answer_; what was buffered in answer_ is sent first, once.
  streamed_ = true;
  close_ = true;
  if (!answer_.empty()) {
    if (!sendAll(answer_)) return false;
    answer_.clear();
  }
  return sendAll(bytes);
}

bool HttpExchange::writable() const {
  if (socket_ < 0) return false;
  pollfd entry{socket_, POLLOUT | POLLRDHUP, 0};
  const int ready = retryInterrupted([&] { return ::poll(&entry, 1, writeMs_); });
  // An error, a hang-up or the client's shutdown of its side counts as gone, even when the socket
  // would still take bytes.
  return ready > 0 && (entry.revents & POLLOUT) != 0 &&
         (entry.revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0;
}

HttpConnections::HttpConnections(ConnectionLimits limits, Handler handler)
    : limits_(limits), handler_(std::move(handler)) {}

HttpConnections::~HttpConnections() { stop(); }

uint16_t HttpConnections::listen(const InternetAddress& endpoint) {
  listener_ = Socket::tcp();
  listener_.setReuseAddress(true);
  listener_.bind(endpoint);
  listener_.listen(kBacklog);
  listener_.setBlocking(false);
  const uint16_t port = listener_.localAddress().port();
  // The workers exist before the loop thread starts, which dispatches to them; shutDown destroys
  // them on that thread when run ends, whether normally or by an exception.
  workers_ = std::make_unique<Workers>(limits_.workers);
  thread_ = std::thread([this] {
    try {
      run();
    } catch (const std::exception& e) {
      webLog("the server ended: " + describeException(e));
    }
    shutDown();
  });
  return port;
}

void HttpConnections::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The flag alone would not end a poll that has no deadline; the signal wakes it. The join then
  // waits for shutDown and so for the workers' queued jobs.
  wake_.signal();
  if (thread_.joinable()) thread_.join();
}

void HttpConnections::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> polled;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    int64_t now = monotonicMs();
    // fds[0] is the wake event, fds[1] the listener when accepting, then one entry per id in
    // polled, in the same order; the indexing below relies on this layout.
    fds.assign({{wake_.handle(), POLLIN, 0}});
    polled.clear();
    const bool accepting = now >= acceptPausedUntilMs_;
    if (accepting) fds.push_back({listener_.handle(), POLLIN, 0});
    // -1 means no deadline; a paused listener makes poll wake when the pause ends.
    int64_t wakeAt = accepting ? -1 : acceptPausedUntilMs_;
    for (const auto& [id, connection] : connections_) {
      if (connection->phase == Phase::kServing) continue;
      const short events = connection->phase == Phase::kWriting ? POLLOUT : POLLIN;
      fds.push_back({connection->socket.handle(), events, 0});
      polled.push_back(id);
      wakeAt = wakeAt < 0 ? connection->deadlineMs : std::min(wakeAt, connection->deadlineMs);
    }
    // Example: a nearest deadline 1200 ms away gives a timeout of 1200; one already past gives 0,
    // so poll returns at once.
    const int timeout = wakeAt < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, wakeAt - now));
    if (retryInterrupted([&] { return ::poll(fds.data(), fds.size(), timeout); }) < 0) {
      throw SocketException(std::string("poll: ") + std::strerror(errno), errno);
    }

    now = monotonicMs();
    if (fds[0].revents != 0) {
      wake_.drain();
      // Finished answers start writing here and may drop a connection; the lookups below go by id,
      // so a dropped connection is skipped.
      takeFinished(now);
    }
    // The bytes of connections first, so that a newcomer whose request came whole is being
    // answered before the next newcomer may want its place.
    const size_t first = accepting ? 2 : 1;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[first + i].revents == 0) continue;
      auto found = connections_.find(polled[i]);
      if (found != connections_.end()) onReady(*found->second, fds[first + i].revents, now);
    }
    if (accepting && fds[1].revents != 0) acceptCallers(now);

    std::vector<uint64_t> late;
    for (const auto& [id, connection] : connections_) {
      // Ids are gathered first because drop erases from the map being walked; a passed idle,
      // request, write or linger deadline drops the connection.
      if (connection->phase != Phase::kServing && connection->deadlineMs <= now) late.push_back(id);
    }
    for (uint64_t id : late) drop(id);
  }
}

void HttpConnections::shutDown() {
  listener_.close();
  // A worker sending an event stream notices at once.
  for (const auto& [id, connection] : connections_) {
    // Only shut down here; the descriptor stays open until connections_ is cleared, after the
    // workers have finished.
    if (connection->phase == Phase::kServing) connection->socket.shutdown(SHUT_RDWR);
  }
  // Destroying the workers runs every job still queued and joins the threads; results they leave
  // in finished_ are not read.
  workers_.reset();
  connections_.clear();
  open_ = 0;
}

void HttpConnections::takeFinished(int64_t now) {
  std::vector<Finished> finished;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock holds workers back only for the swap, not for the writes.
    finished.swap(finished_);
  }
  for (Finished& done : finished) {
    auto found = connections_.find(done.id);
    if (found == connections_.end()) continue;
    Connection& connection = *found->second;
    ++connection.requests;
    if (done.streamed) {
      drop(done.id);
      continue;
    }
    // Example: with the default 100, the 100th answer is written with close set, and the
    // connection then closes.
    const bool last = done.close || connection.requests >= limits_.requestsPerConnection;
    startWriting(connection, std::move(done.answer), last, now);
  }
}

void HttpConnections::acceptCallers(int64_t now) {
  // At most kBacklog accepts per wakeup, so a flood of callers cannot keep the loop from its other
  // connections.
  for (int round = 0; round < kBacklog; ++round) {
    std::optional<std::pair<Socket, InternetAddress>> caller;
    try {
      caller = listener_.accept();
    } catch (const SocketException& e) {
      // Out of descriptors (or another passing failure): the callers wait in the backlog. The
      // log has to wait as well, for a descriptor to write it.
      ++failedAccepts_;
      // Leaves the listener out of poll for the pause, since a listener still readable would wake
      // poll again at once.
      acceptPausedUntilMs_ = now + kAcceptPauseMs;
      acceptTrouble_ = e.what();
      return;
    }
    // Logged at the next accept that does not throw, at most once a minute, with the latest
    // failure's message.
    if (!acceptTrouble_.empty() &&
        (lastAcceptLogMs_ < 0 || now - lastAcceptLogMs_ >= kAcceptLogEveryMs)) {
      lastAcceptLogMs_ = now;
      webLog("connections had to wait: " + std::exchange(acceptTrouble_, {}));
    }
    if (!caller) return;
    // No place could be made: the new socket is not kept and the next caller is tried.
    if (!makeRoomFor(caller->second.address())) continue;
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++;
    connection->socket = std::move(caller->first);
    connection->socket.setBlocking(false);
    connection->peer = caller->second;
    connection->reader = RequestReader(limits_.request);
    // The idle deadline, until a request's first byte comes and feed moves to the request
    // deadline.
    connection->deadlineMs = now + limits_.idleMs;
    connection->activeMs = now;
    connections_.emplace(connection->id, std::move(connection));
    // Atomic so any thread may read it; every change to connections_ updates it.
    open_ = connections_.size();
  }
}

bool HttpConnections::makeRoomFor(uint32_t address) {
  auto fromAddress = [address](const auto& entry) { return entry.second->peer.address() == address; };
  const bool crowded = static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                         fromAddress)) >= limits_.perAddress;
  // Example with perAddress 8: an address with 8 connections is crowded, and only one of its own
  // may give way, even when the server as a whole is below atOnce.
  if (!crowded && connections_.size() < limits_.atOnce) return true;
  // One that is closing gives way first, then the one whose client has been still the longest;
  // one being answered never does.
  auto rank = [](const Connection& connection) {
    // false sorts before true, so closing connections rank first; among equals the smallest
    // activeMs, the longest still, gives way.
    return std::make_tuple(connection.phase != Phase::kClosing, connection.activeMs);
  };
  auto chosen = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second->phase == Phase::kServing || (crowded && !fromAddress(*it))) continue;
    if (chosen == connections_.end() || rank(*it->second) < rank(*chosen->second)) chosen = it;
  }
  if (chosen == connections_.end()) return false;
  drop(chosen->first);
  return true;
}

void HttpConnections::onReady(Connection& connection, short events, int64_t now) {
  // In kWriting only POLLOUT was asked for, so any event there means writing.
  if (connection.phase == Phase::kWriting) return writeSome(connection, now);
  char buffer[kReadSize];
  const ssize_t count = connection.socket.receive(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
  if (count < 0 && (connection.socket.lastError() == EAGAIN ||
                    connection.socket.lastError() == EWOULDBLOCK)) {
    // Nothing to read yet, but an error or hang-up reported with it ends the connection.
    if ((events & (POLLERR | POLLHUP)) != 0) drop(connection.id);
    return;
  }
  // The client went away, or, for a closing connection, has read its answer.
  if (count <= 0) return drop(connection.id);
  connection.activeMs = now;
  // A closing connection's bytes are dropped unread.
  if (connection.phase == Phase::kReading) {
    feed(connection, std::string_view(buffer, static_cast<size_t>(count)), now);
  }
}

void HttpConnections::feed(Connection& connection, std::string_view bytes, int64_t now) {
  RequestReader& reader = connection.reader;
  const bool started = reader.started();
  // take stops at a request's end, so the bytes it leaves belong to a pipelined request and wait
  // in pending until the answer is written.
  const size_t used = reader.take(bytes);
  connection.pending.append(bytes.substr(used));
  // The request deadline starts at the request's first byte, not at the connection's start, and
  // outlasts a 100 Continue.
  if (!started && reader.started()) {
    connection.requestDeadlineMs = now + limits_.requestMs;
    connection.deadlineMs = connection.requestDeadlineMs;
  }
  switch (reader.state()) {
    case RequestReader::State::kComplete:
      return dispatch(connection);
    case RequestReader::State::kRefused:
      return startWriting(connection, refusalAnswer(reader.refusalStatus(), reader.refusalReason()),
                          true, now);
    case RequestReader::State::kBody:
      if (reader.awaitsContinue() && !connection.continued) {
        connection.continued = true;
        connection.interim = true;
        return startWriting(connection, "HTTP/1.1 100 Continue\r\n\r\n", false, now);
      }
      return;
    case RequestReader::State::kHead:
      return;
  }
}

void HttpConnections::dispatch(Connection& connection) {
  connection.phase = Phase::kServing;
  auto exchange = std::make_shared<HttpExchange>(
      connection.reader.request(), connection.requests + 1 >= limits_.requestsPerConnection);
  exchange->peer_ = connection.peer;
  // The worker gets the descriptor number only; the Connection keeps the socket, which the loop
  // leaves unpolled while the phase is kServing.
  exchange->socket_ = connection.socket.handle();
  exchange->writeMs_ = limits_.writeMs;
  // The job holds the exchange by shared pointer and the connection by id only, since the loop may
  // change connections_ meanwhile.
  workers_->post([this, exchange, id = connection.id] {
    handler_(*exchange);
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(
          {id, std::move(exchange->answer_), exchange->close_, exchange->streamed_});
    }
    wake_.signal();
  });
}

void HttpConnections::startWriting(Connection& connection, std::string bytes, bool close,
                                   int64_t now) {
  connection.phase = Phase::kWriting;
  connection.out = std::move(bytes);
  connection.written = 0;
  connection.closeAfterWriting = close;
  connection.deadlineMs = now + limits_.writeMs;
  // Writes at once; only an answer the socket does not take whole waits for POLLOUT in the loop.
  writeSome(connection, now);
}

void HttpConnections::writeSome(Connection& connection, int64_t now) {
  while (connection.written < connection.out.size()) {
    const ssize_t sent = connection.socket.send(
        reinterpret_cast<const uint8_t*>(connection.out.data()) + connection.written,
        connection.out.size() - connection.written);
    if (sent > 0) {
      connection.written += static_cast<size_t>(sent);
      connection.activeMs = now;
      // The deadline restarts on every progress, so it bounds a stall, not the whole answer.
      connection.deadlineMs = now + limits_.writeMs;
      continue;
    }
    if (sent < 0 && (connection.socket.lastError() == EAGAIN ||
                     connection.socket.lastError() == EWOULDBLOCK)) {
      return;
    }
    return drop(connection.id);
  }
  afterWriting(connection, now);
}

void HttpConnections::afterWriting(Connection& connection, int64_t now) {
  connection.out.clear();
  // Frees a large answer's memory while the connection sits idle.
  connection.out.shrink_to_fit();
  if (connection.interim) {
    connection.interim = false;
    connection.phase = Phase::kReading;
    // Back to the deadline set at the request's first byte, not a fresh one.
    connection.deadlineMs = connection.requestDeadlineMs;
    return;
  }
  if (connection.closeAfterWriting) return startClosing(connection, now);
  connection.reader.next();
  connection.continued = false;
  connection.phase = Phase::kReading;
  connection.deadlineMs = now + limits_.idleMs;
  // A request sent before its predecessor's answer came.
  if (!connection.pending.empty()) {
    const std::string pending = std::exchange(connection.pending, {});
    // Moved out first, since feed appends the bytes the reader leaves to pending again.
    feed(connection, pending, now);
  }
}

void HttpConnections::startClosing(Connection& connection, int64_t now) {
  connection.phase = Phase::kClosing;
  connection.pending.clear();
  // Only the write side is shut, so the client sees the answer end; onReady drops the connection
  // when the client closes, or the linger deadline does.
  connection.socket.shutdown(SHUT_WR);
  connection.deadlineMs = now + limits_.lingerMs;
}

void HttpConnections::drop(uint64_t id) {
  connections_.erase(id);
  open_ = connections_.size();
}

}  // namespace mivel
