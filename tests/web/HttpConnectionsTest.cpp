#include "web/HttpConnections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketException.h"
#include "support/Eventually.h"
#include "support/InTempFolder.h"
#include "web/RawClient.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// The body of an answer that repeats the request's first line and body.
std::string echo(const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  return line + "|" + body;
}

std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server whose handler answers with the echo of each request; requests for /hold wait until
// they are let go.
class EchoServer {
 public:
  explicit EchoServer(ConnectionLimits limits)
      : connections_(limits, [this](HttpExchange& exchange) { handle(exchange); }) {
    port_ = connections_.listen(InternetAddress(0x7F000001, 0));
  }
  ~EchoServer() {
    release();
    connections_.stop();
  }

  uint16_t port() const { return port_; }
  HttpConnections& connections() { return connections_; }
  int handled() const { return handled_; }
  int holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void handle(HttpExchange& exchange) {
    ++handled_;
    const std::string& request = exchange.request();
    if (request.rfind("GET /hold ", 0) == 0) {
      std::unique_lock lock(mutex_);
      ++holding_;
      changed_.wait(lock, [this] { return released_; });
    }
    if (request.rfind("GET /stream ", 0) == 0) {
      EXPECT_TRUE(exchange.canStream());
      exchange.answer() = "HTTP/1.1 200 OK\r\n\r\n";
      exchange.stream("first part;");
      exchange.stream("second part;");
      return;
    }
    if (request.rfind("GET /last ", 0) == 0) exchange.closeAfter();
    exchange.answer() = okAnswer(echo(request));
  }

  HttpConnections connections_;
  uint16_t port_ = 0;
  std::atomic<int> handled_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

ConnectionLimits slowDeadlines() {
  ConnectionLimits limits;
  limits.idleMs = 60000;
  limits.requestMs = 60000;
  return limits;
}

TEST(HttpConnectionsTest, PastTheBoundsTheLongestStillConnectionGivesWayButNoneBeingAnswered) {
  ConnectionLimits limits = slowDeadlines();
  limits.atOnce = 4;
  limits.perAddress = 2;
  EchoServer server(limits);

  // From one address: the third newcomer takes the place of the oldest.
  RawClient first(server.port(), "127.0.0.2");
  std::this_thread::sleep_for(20ms);
  RawClient second(server.port(), "127.0.0.2");
  ASSERT_TRUE(test::eventually([&] { return server.connections().open() == 2; }));
  second.send("GET /a");
  RawClient third(server.port(), "127.0.0.2");
  EXPECT_TRUE(first.closedWithin(5s));
  EXPECT_FALSE(second.closedWithin(200ms));
  EXPECT_FALSE(third.closedWithin(200ms));

  // In all: the one whose client has been still the longest.
  RawClient other(server.port(), "127.0.0.3");
  ASSERT_TRUE(test::eventually([&] { return server.connections().open() == 3; }));
  std::this_thread::sleep_for(20ms);
  second.send("/");
  third.send("GET /b");
  RawClient fifth(server.port(), "127.0.0.4");
  ASSERT_TRUE(test::eventually([&] { return server.connections().open() == 4; }));
  RawClient sixth(server.port(), "127.0.0.5");
  EXPECT_TRUE(other.closedWithin(5s));
  EXPECT_FALSE(second.closedWithin(200ms));
  EXPECT_FALSE(third.closedWithin(200ms));

  // A newcomer whose request is whole is answered while the others idle.
  RawClient asking(server.port(), "127.0.0.6");
  asking.send("GET /now HTTP/1.1\r\n\r\n");
  EXPECT_NE(asking.answers(1).find("GET /now HTTP/1.1|"), std::string::npos);
  EXPECT_LE(server.connections().open(), 4u);
}

TEST(HttpConnectionsTest, ANewcomerIsClosedWhenEveryConnectionOfItsAddressIsBeingAnswered) {
  ConnectionLimits limits = slowDeadlines();
  limits.perAddress = 2;
  EchoServer server(limits);
  RawClient a(server.port()), b(server.port());
  a.send("GET /hold HTTP/1.1\r\n\r\n");
  b.send("GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return server.holding() == 2; }));
  RawClient refused(server.port());
  EXPECT_TRUE(refused.closedWithin(5s));
  // Another address still gets in.
  RawClient elsewhere(server.port(), "127.0.0.2");
  elsewhere.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(RawClient::answersIn(elsewhere.answers(1)), 1u);

  server.release();
  EXPECT_EQ(RawClient::answersIn(a.answers(1)), 1u);
  EXPECT_EQ(RawClient::answersIn(b.answers(1)), 1u);
}

TEST(HttpConnectionsTest, SlowAndSilentClientsAreClosedAtTheirDeadlinesAndHoldNoWorker) {
  ConnectionLimits limits;
  limits.workers = 1;
  limits.idleMs = 300;
  limits.requestMs = 600;
  EchoServer server(limits);

  RawClient silent(server.port(), "127.0.0.2");
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.3"));
    slow.back()->send("G");
  }
  // Byte after byte, a head that would take far longer than its deadline.
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& client : slow) client->send("a");
      std::this_thread::sleep_for(50ms);
    }
  });
  // Meanwhile the one worker answers a client that sends its request whole.
  RawClient quick(server.port(), "127.0.0.4");
  quick.send("GET /quick HTTP/1.1\r\n\r\n");
  EXPECT_EQ(RawClient::answersIn(quick.answers(1)), 1u);

  EXPECT_TRUE(silent.closedWithin(10s));
  for (auto& client : slow) EXPECT_TRUE(client->closedWithin(10s));
  trickling = false;
  trickle.join();
  EXPECT_EQ(server.handled(), 1);

  // A kept-alive connection left idle is closed as well, after its answer.
  EXPECT_TRUE(quick.closedWithin(10s));
}

TEST(HttpConnectionsTest, RequestsFollowOneAnotherOnAConnectionAndAClosingAnswerEndsIt) {
  EchoServer server(slowDeadlines());
  RawClient client(server.port());
  // Sent before the first answer came; each is answered in turn.
  client.send("GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  std::string answers = client.answers(2);
  EXPECT_NE(answers.find("GET /1 HTTP/1.1|"), std::string::npos) << answers;
  EXPECT_NE(answers.find("POST /2 HTTP/1.1|abc"), std::string::npos) << answers;

  // A client that waits for the interim answer before its body.
  client.send("POST /3 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  answers = client.readUntil(
      [](const std::string& text) { return text.find("100 Continue") != std::string::npos; });
  ASSERT_NE(answers.find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos) << answers;
  client.send("{}");
  EXPECT_NE(client.answers(3).find("POST /3 HTTP/1.1|{}"), std::string::npos);

  client.send("GET /last HTTP/1.1\r\n\r\n");
  EXPECT_EQ(RawClient::answersIn(client.answers(4)), 4u);
  EXPECT_TRUE(client.closedWithin(5s));

  // A streamed answer goes out as it is made, and its connection closes after it.
  RawClient streaming(server.port());
  streaming.send("GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(streaming.closedWithin(5s));
  EXPECT_EQ(streaming.readUntil([](const std::string&) { return true; }),
            "HTTP/1.1 200 OK\r\n\r\nfirst part;second part;");
}

TEST(HttpConnectionsTest, ABodyPastTheBoundIsRefusedUnreadAndTheConnectionCloses) {
  EchoServer server(slowDeadlines());
  RawClient client(server.port());
  client.send("POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The client goes on sending while the server has refused; the server takes no more of it.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  for (int i = 0; i < 4 && client.send(chunk); ++i) {
  }
  const std::string answer = client.readUntil(
      [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  EXPECT_TRUE(client.closedWithin(10s));
  EXPECT_EQ(server.handled(), 0);
}

TEST(HttpConnectionsTest, AnAcceptWithoutDescriptorsRestsAndTheCallerIsServedOnceThereAreSome) {
  test::InTempFolder folder;
  EchoServer server(slowDeadlines());
  // The undefined-behaviour sanitizer opens a pipe the first time it checks the type of an
  // object: the failure an accept throws is met once while there are descriptors.
  try {
    throw SocketException("accept: Too many open files", EMFILE);
  } catch (const SocketException& e) {
    EXPECT_EQ(e.code(), EMFILE);
    EXPECT_NE(std::string(e.what()), "");
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Sockets made first; then no descriptor is left for the server's accept.
  const int sockets = 3;
  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  const int lowest = ::open("/dev/null", O_RDONLY);
  ::close(lowest);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(fd, "GET /waited HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL);
  }
  const bool failed =
      test::eventually([&] { return server.connections().failedAccepts() > 0; }, 10s);
  std::this_thread::sleep_for(1s);
  const size_t failures = server.connections().failedAccepts();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(failed);
  // A rest after each failure, not a loop that spins on the caller in the backlog.
  EXPECT_LE(failures, 20u);

  for (int fd : fds) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answer.find("GET /waited HTTP/1.1|") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      answer.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_NE(answer.find("GET /waited HTTP/1.1|"), std::string::npos) << answer;
    ::close(fd);
  }
}

}  // namespace
}  // namespace mivel
