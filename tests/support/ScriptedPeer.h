#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "network/Connection.h"
#include "protocol/NyConnection.h"
#include "protocol/NyConnectionType.h"
#include "values/Configuration.h"

namespace mivel::test {

// The next caller of a listener (accept itself does not wait).
inline std::pair<std::unique_ptr<NyConnection>, NyProtocolHeader> acceptCaller(
    NyConnection& listener) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      return listener.accept();
    } catch (const ConnectionTimeOut&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Accepts callers on a loopback port one after the other (one unless told otherwise), answers
// each one's negotiation, then runs the script on its link.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(NyConnection&)> script, int callers = 1) {
    configuration_.setConnectionTimeout(5);
    listener_.setTimeout(20, 0);
    listener_.listen(0, 4);
    port_ = listener_.localAddress().port();
    thread_ = std::thread([this, script, callers] {
      try {
        for (int n = 0; n < callers; ++n) {
          auto accepted = acceptCaller(listener_);
          Connection link;
          NyConnectionType type;
          link.answer(accepted.second, std::move(accepted.first), configuration_, type);
          link.connection().setTimeout(20, 0);
          script(link.connection());
          link.connection().close();
        }
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(failure_, "");
  }
  uint16_t port() const { return port_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Configuration configuration_;
  NyConnection listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string failure_;
};

}  // namespace mivel::test
