#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace mivel::test {

// A cpp-httplib server on 127.0.0.1 for one test, serving on its own thread. Routes are added
// to `server` before the first request. A handler that must not answer waits in hold() until the
// server goes.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() { port_ = server.bind_to_any_port("127.0.0.1"); }
  ~LoopbackHttpServer() {
    released_ = true;
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Starts serving the routes added so far.
  void start() {
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void hold() const {
    while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  httplib::Server server;

 private:
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace mivel::test
