#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/InternetAddress.h"
#include "platform/Socket.h"
#include "platform/WakeEvent.h"
#include "web/RequestReader.h"

namespace mivel {

// Bounds of the web server's connections.
struct ConnectionLimits {
  // Connections open at once, in all and from one address. Past either bound the connection
  // that has waited longest on its client gives way to a newcomer; when every one is being
  // answered, the newcomer is closed at once.
  size_t atOnce = 64;
  size_t perAddress = 8;
  // How long a connection may wait for a request to begin; a request has, from its first byte,
  // this long to arrive whole, head and body.
  int idleMs = 5000;
  int requestMs = 10000;
  // How long a client may take no byte of its answer.
  int writeMs = 10000;
  // How long a closing connection waits for its client to go, so that the client reads the
  // answer before the connection is torn down.
  int lingerMs = 2000;
  // Requests answered on one connection before it closes.
  size_t requestsPerConnection = 100;
  // Threads that answer requests.
  size_t workers = 12;
  RequestReader::Limits request;

  // The connections at once that leave the engine room for its own files and links under a
  // limit of open descriptors.
  static size_t atOnceWithin(size_t openFileLimit);
};

// One whole request, handed to a worker thread with the means to answer it.
class HttpExchange {
 public:
  // A request answered into memory only.
  explicit HttpExchange(std::string request, bool lastRequest = false)
      : request_(std::move(request)), lastRequest_(lastRequest) {}

  const std::string& request() const { return request_; }
  const InternetAddress& peer() const { return peer_; }
  // Whether the connection takes no request after this one.
  bool lastRequest() const { return lastRequest_; }

  // The answer, which the connection's thread writes once the worker is done.
  std::string& answer() { return answer_; }
  // The connection closes once the answer is written.
  void closeAfter() { close_ = true; }
  bool closing() const { return close_; }

  // For an answer that goes on as it is made (an event stream): whether the client's socket is
  // lent to the worker (never for an answer into memory).
  bool canStream() const { return socket_ >= 0; }
  // Sends the answer so far, then these bytes, straight to the client, waiting at most the
  // write time-out for each part; false once the client takes no more. The connection closes
  // after such an answer.
  bool stream(std::string_view bytes);
  // Whether the client is still there and takes bytes, waiting at most the write time-out.
  bool writable() const;

 private:
  friend class HttpConnections;
  bool sendAll(std::string_view bytes);

  std::string request_;
  InternetAddress peer_;
  bool lastRequest_ = false;
  std::string answer_;
  bool close_ = false;
  int socket_ = -1;
  int writeMs_ = 0;
  bool streamed_ = false;
};

// The web server's connections on one listening socket: one thread accepts them within the
// bounds, reads each request whole within its limits and deadlines, hands it to a worker and
// writes the answer back, so that a slow or idle client holds no worker and no more than one
// connection's memory.
class HttpConnections {
 public:
  // Answers one request on a worker thread; it never throws.
  using Handler = std::function<void(HttpExchange&)>;

  HttpConnections(ConnectionLimits limits, Handler handler);
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // Binds and listens, throwing SocketException when the address cannot be used, then serves
  // on a thread of its own. Returns the port listened on.
  uint16_t listen(const InternetAddress& endpoint);
  // Stops accepting, waits for the requests in hand and closes every connection.
  void stop();

  // Connections open now, and accepts that failed for want of descriptors; any thread may ask.
  size_t open() const { return open_; }
  size_t failedAccepts() const { return failedAccepts_; }

 private:
  struct Connection;
  struct Finished {
    uint64_t id;
    std::string answer;
    bool close;
    bool streamed;
  };

  void run();
  void takeFinished(int64_t now);
  void acceptCallers(int64_t now);
  bool makeRoomFor(uint32_t address);
  void onReady(Connection& connection, short events, int64_t now);
  void feed(Connection& connection, std::string_view bytes, int64_t now);
  void dispatch(Connection& connection);
  void startWriting(Connection& connection, std::string bytes, bool close, int64_t now);
  void writeSome(Connection& connection, int64_t now);
  void afterWriting(Connection& connection, int64_t now);
  void startClosing(Connection& connection, int64_t now);
  void drop(uint64_t id);
  void shutDown();

  const ConnectionLimits limits_;
  const Handler handler_;
  Socket listener_;
  WakeEvent wake_;
  std::thread thread_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextId_ = 1;
  int64_t acceptPausedUntilMs_ = 0;
  int64_t lastAcceptLogMs_ = -1;
  // Why accepts failed, until it is written to the log.
  std::string acceptTrouble_;
  std::atomic<size_t> open_{0};
  std::atomic<size_t> failedAccepts_{0};
  std::mutex mutex_;
  // Guarded by mutex_.
  bool stopping_ = false;
  std::vector<Finished> finished_;
  // Made by the serving thread once it runs; shut down before it ends.
  class Workers;
  std::unique_ptr<Workers> workers_;
};

// Writes a line to the task log, or nothing when the log cannot be written (as when the
// process is out of descriptors): the web server goes on either way.
void webLog(const std::string& message);

}  // namespace mivel
