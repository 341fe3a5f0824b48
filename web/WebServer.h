#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "ui/UserInterfaceTask.h"

namespace mivel {

// The node's web server: a JSON API under /api/ and the page that drives it, on the address of
// the "http" setting (off unless asked for). Every API call carries the access token kept in the
// node's folder; the page takes it from the address printed at start.
//
// The server's own loop takes the connections within their bounds and reads each request
// whole (see HttpConnections); requests run on the server's worker threads. Those that mail the
// engine with the user-interface task's identity, wait for its replies or read the
// configuration are handed to that task's thread (its calls()) and waited for with a deadline;
// table reads run on the worker threads under the tables' locks.
class WebServer : public FrontEndService {
 public:
  struct Options {
    std::string tokenFile = "http.token";
    // How long a request waits for the user-interface task's thread.
    int callTimeoutMs = 15000;
    // A settings change may restart the network tasks.
    int applyTimeoutMs = 60000;
  };

  // The page's address, with the token, is printed to announce once the server listens.
  explicit WebServer(std::ostream& announce);
  WebServer(std::ostream& announce, Options options);
  ~WebServer() override;

  // Listens when the setting asks for it; throws when it cannot (a refused or taken address).
  void start(UserInterfaceTask& ui) override;
  void stop() override;
  // The port listened on; 0 while not listening. Any thread may ask: once it reads a port, the
  // server is wholly started.
  uint16_t port() const;
  // Answers a request given as the bytes a client sends, as one of the server's connections is
  // answered but without a socket, and returns the bytes of the answer: a refusal when their
  // framing is refused, nothing when they hold no whole request; an event stream ends after its
  // first part. Only while started.
  std::string serveRequest(std::string_view request);

 private:
  class Impl;
  std::ostream& announce_;
  const Options options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<uint16_t> port_{0};
};

}  // namespace mivel
