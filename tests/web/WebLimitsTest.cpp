#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"
#include "web/RawClient.h"
#include "web/WebNode.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::NodeProcess;
using test::RawClient;
using test::WebNode;

constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The loopback address of a crowd's nth member, so that a crowd comes from many addresses.
std::string crowdAddress(size_t n, size_t perAddress) {
  return "127.0.0." + std::to_string(2 + n / perAddress);
}

// A call from a new connection, as a client that comes while the server is crowded.
int freshCall(WebNode& node, const std::string& path) {
  httplib::Client client("127.0.0.1", node.webPort());
  client.set_read_timeout(30, 0);
  auto res = client.Get(path.c_str(), node.auth());
  return res ? res->status : -1;
}

TEST(WebLimitsTest, AFloodOfConnectionsUnderALowFileLimitLeavesTheNodeSavingAndAnswering) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  test::TempDir dir;
  // The node raises its soft limit to the hard one.
  const size_t limit = 300;
  WebNode node(dir.path(), "a", test::freePort(), {},
               {kPrlimit, "--nofile=200:" + std::to_string(limit)});
  EXPECT_EQ(node.openFileLimit(), limit);
  const size_t before = node.openFiles();
  ASSERT_GT(before, 0u);

  // More connections than the node may open files.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (size_t i = 0; i < limit + 100; ++i) {
    flood.push_back(std::make_unique<RawClient>(node.webPort(), crowdAddress(i, 8).c_str()));
  }
  EXPECT_TRUE(test::eventually([&] { return node.openFiles() <= before + 64; }, 20s))
      << node.openFiles() << " files open, " << before << " before";

  // While the flood stays: the API, the console's saves and the control socket all work.
  EXPECT_EQ(freshCall(node, "/api/status"), 200);
  ASSERT_TRUE(node.process().ask(
      "set speed 50", [](const std::string& out) { return out.find('\n') != std::string::npos; },
      20s));
  EXPECT_TRUE(test::eventually(
      [&] {
        return NodeProcess::readText(node.folder() / "mivel.stt").find("speed = 50") !=
               std::string::npos;
      },
      20s));
  NodeProcess control(MIVEL_NODE_BINARY, dir.path() / "ctl",
                      {"--dir", node.folder().string(), "ctl", "status"});
  EXPECT_EQ(control.waitExit(30s), 0) << control.output();
  EXPECT_EQ(freshCall(node, "/api/settings"), 200);

  flood.clear();
  EXPECT_EQ(node.process().output().find("Exception"), std::string::npos)
      << node.process().output();
  node.stop();
}

TEST(WebLimitsTest, SlowAndIdleClientsLeaveTheApiAnsweringAndTheSlowAreClosed) {
  test::TempDir dir;
  WebNode node(dir.path(), "a", test::freePort());

  // Twice as many slow clients as the server has threads, each sending its head a byte at a
  // time; within the bounds of connections, so that none gives way to another.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (size_t i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawClient>(node.webPort(), crowdAddress(i, 8).c_str()));
    slow.back()->send("GET /api/status HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& client : slow) client->send("a");
      std::this_thread::sleep_for(500ms);
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(freshCall(node, "/api/status"), 200) << "call " << i;
  // However long they keep sending, their heads have their deadline.
  for (auto& client : slow) EXPECT_TRUE(client->closedWithin(30s));
  trickling = false;
  trickle.join();
  for (auto& client : slow) EXPECT_TRUE(client->statuses().empty());

  // A crowd of idle connections, from more addresses than the server holds connections.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(node.webPort(), crowdAddress(i, 4).c_str()));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(freshCall(node, "/api/status"), 200) << "call " << i;
  node.stop();
}

TEST(WebLimitsTest, BodiesPastTheBoundOrEncodedAreRefusedUnreadAndTheNodeDoesNotGrow) {
  test::TempDir dir;
  WebNode node(dir.path(), "a", test::freePort());
  const std::string head = "POST /api/searchwords HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                           "Bearer " + node.token() + "\r\nContent-Type: application/json\r\n";
  std::string chunks;
  const std::string megabyte(1 << 20, 'a');
  for (int i = 0; i < 64; ++i) chunks += "100000\r\n" + megabyte + "\r\n";
  chunks += "0\r\n\r\n";
  std::string unframed = R"({"words": ")";
  for (int i = 0; i < 32; ++i) unframed += megabyte;

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"64 MiB in chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks, {413}},
      {"a length of 64 MiB", head + "Content-Length: 67108864\r\n\r\n" + chunks, {413}},
      // Without a length the body is empty; what follows is taken as the next head.
      {"32 MiB without a length", head + "\r\n" + unframed, {400, 431}},
      {"a compressed body", head + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" +
                                std::string(20, '\x1f'),
       {415}},
  };
  const size_t peakBefore = node.peakMemoryKb();
  for (const Case& c : cases) {
    RawClient client(node.webPort());
    client.sendReading(c.bytes);
    EXPECT_TRUE(client.closedWithin(20s)) << c.what;
    EXPECT_EQ(client.statuses(), c.statuses) << c.what;
  }
  const size_t grown = node.peakMemoryKb() - peakBefore;
  EXPECT_LT(grown, 16u * 1024) << grown << " KiB more at the peak";

  // A body in chunks within the bound is taken as any other.
  RawClient chunked(node.webPort());
  chunked.send(head + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"words\"\r\nc\r\n: \"chunked\"}\r\n0\r\n\r\n");
  EXPECT_EQ(RawClient::answersIn(chunked.answers(1)), 1u);
  EXPECT_EQ(node.getJson("/api/searchwords")["words"], json::array({"chunked"}));
  node.stop();
}

TEST(WebLimitsTest, TheApiAnswersOnlyAtTheNodesOwnNamesAndClosesOnClientsWithoutTheToken) {
  test::TempDir dir;
  WebNode node(dir.path(), "a", test::freePort());
  const std::string port = std::to_string(node.webPort());
  const std::string token = "Authorization: Bearer " + node.token() + "\r\n";

  // Without the token: refused, and the connection ends, an event stream's too.
  for (const char* path : {"/api/events", "/api/status"}) {
    RawClient client(node.webPort());
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(client.closedWithin(10s)) << path;
    EXPECT_EQ(client.statuses(), std::vector<int>{401}) << path;
  }

  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},        {"localhost", 200},
      {"LocalHost:" + port, 200},        {"[::1]:" + port, 200},
      {"192.0.2.7", 200},                {"evil.example", 403},
      {"evil.example:" + port, 403},     {"127.0.0.1.evil.example:" + port, 403},
      {"localhost.evil.example", 403},   {"127.0.0.1:" + port + "x", 403},
  };
  for (const Case& c : cases) {
    RawClient client(node.webPort());
    // The page answers whatever the name; the API only at the node's own.
    client.send("GET /api/status HTTP/1.1\r\nHost: " + c.host + "\r\n" + token + "\r\n" +
                "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    client.readUntil([&](const std::string&) { return client.statuses().size() == 2; });
    EXPECT_EQ(client.statuses(), (std::vector<int>{c.status, 200})) << c.host;
  }
  node.stop();
}

}  // namespace
}  // namespace mivel
