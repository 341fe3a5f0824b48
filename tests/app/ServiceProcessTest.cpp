/*
 * Drives a node as a service would, with its input closed, only through separate client runs of
 * the same binary. start launches the node and polls until the socket file exists and a client's
 * "status" succeeds; ctl runs one client with --dir and collects its exit status and output; stop
 * sends "quit" and expects exit 0. The tests check the client's exit statuses, that settings
 * survive a restart, and that bad lines in the settings and node list files are reported while the
 * rest still applies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::NodeProcess;

class ServiceProcessTest : public ::testing::Test {
 protected:
  struct Answer {
    int status;
    std::string text;
  };
  // `mivel-node --dir FOLDER ctl ARGS...`, run from a folder of its own.
  Answer ctl(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--dir", folder.string(), "ctl"};
    all.insert(all.end(), args.begin(), args.end());
    // Each client gets a numbered folder of its own (ctl1, ctl2, …), so no two runs share one.
    NodeProcess client(MIVEL_NODE_BINARY, dir / ("ctl" + std::to_string(++clients_)), all);
    int status = client.waitExit(60s);
    return {status, client.output()};
  }
  std::unique_ptr<NodeProcess> start(const std::filesystem::path& folder) {
    auto node = std::make_unique<NodeProcess>(
        MIVEL_NODE_BINARY, folder,
        std::vector<std::string>{"--address", "127.0.0.1", "--port", std::to_string(port)});
    // Driven from outside only, as a service.
    node->closeInput();
    // The existence check comes first, so no client is started before the socket file appears. A
    // failure is only recorded, and the node is returned all the same.
    EXPECT_TRUE(test::eventually(
        [&] {
          return std::filesystem::exists(folder / "mivel.sock") &&
                 ctl(folder, {"status"}).status == 0;
        },
        60s, 200ms))
        << node->output();
    return node;
  }
  void stop(std::unique_ptr<NodeProcess>& node, const std::filesystem::path& folder) {
    Answer answer = ctl(folder, {"quit"});
    EXPECT_EQ(answer.status, 0) << answer.text;
    EXPECT_EQ(node->waitExit(60s), 0) << node->output();
    // The process object is released only after the node has exited.
    node.reset();
  }

  test::TempDir dir;
  // One port per fixture, so a restarted node listens where the first one did.
  uint16_t port = test::freePort();

 private:
  int clients_ = 0;
};

TEST_F(ServiceProcessTest, aNodeWithoutInputIsDrivenFromAnotherProcess) {
  const auto folder = dir / "node";
  auto node = start(folder);
  Answer status = ctl(folder, {"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.text.rfind("nodes: ", 0), 0u) << status.text;
  Answer unknown = ctl(folder, {"frobnicate", "now"});
  // An unknown command makes the client exit with status 1 and a hint.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.text, "unknown command: frobnicate (try help)\n");
  // With no folder the client exits 3 and says no node runs there. Once the folder exists without
  // a socket, it still exits 3, now naming the socket path.
  Answer nobody = ctl(dir / "empty", {"status"});
  EXPECT_EQ(nobody.status, 3);
  EXPECT_NE(nobody.text.find("no node runs in "), std::string::npos) << nobody.text;
  std::filesystem::create_directories(dir / "empty");
  nobody = ctl(dir / "empty", {"status"});
  EXPECT_EQ(nobody.status, 3);
  EXPECT_NE(nobody.text.find("no node answers at " + (dir / "empty" / "mivel.sock").string()),
            std::string::npos)
      << nobody.text;
  stop(node, folder);
  // A node that quits removes its socket.
  EXPECT_FALSE(std::filesystem::exists(folder / "mivel.sock"));

  NodeProcess version(MIVEL_NODE_BINARY, dir / "version", {"--version"});
  EXPECT_EQ(version.waitExit(10s), 0);
  EXPECT_NE(version.output().find("mivel-node "), std::string::npos);
  EXPECT_NE(version.output().find("version 12710\n"), std::string::npos) << version.output();
}

TEST_F(ServiceProcessTest, settingsSetInARunningNodeHoldAfterARestart) {
  const auto folder = dir / "node";
  auto node = start(folder);
  EXPECT_TRUE(std::filesystem::exists(folder / "mivel.stt")) << "the first run writes its settings";
  // The speed name CATV is stored as a number: after the restart, config shows 50.
  EXPECT_EQ(ctl(folder, {"set", "speed", "CATV"}).status, 0);
  // A group containing a space comes back quoted as 'live music'; the non-ASCII name comes back as
  // given.
  Answer groups = ctl(folder, {"set", "groups", "jazz", "live music", "合法"});
  EXPECT_EQ(groups.status, 0) << groups.text;
  // A bad upload folder fails with status 1 and leaves up as it was, which config confirms after
  // the restart.
  Answer bad = ctl(folder, {"set", "up", "no such folder"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.text, "Error: Uploadフォルダが不正です\nError: 設定失敗!!\n");
  stop(node, folder);

  node = start(folder);
  Answer config = ctl(folder, {"config"});
  EXPECT_NE(config.text.find("\nspeed\t50\n"), std::string::npos) << config.text;
  EXPECT_NE(config.text.find("\ngroups\tjazz 'live music' 合法\n"), std::string::npos)
      << config.text;
  EXPECT_NE(config.text.find("\nup\tup\n"), std::string::npos) << config.text;
  stop(node, folder);
}

TEST_F(ServiceProcessTest, badLinesOfTheSettingsAndNodeListFilesAreNamedAndTheRestApplies) {
  const auto folder = dir / "node";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Noderef.txt") << "# seeds\n127.0.0.1:1\nnode.example:3129\n";
  // CRLF line endings. The out-of-range port 70000 is refused by line number while the port stays
  // 3129; speed 77 and groups a, b, c still apply.
  std::ofstream(folder / "mivel.stt")
      << "mivel:\r\n\tbasic config:\r\n\t\tport = 70000\r\n\t\tspeed = 77\r\n\t\tgroup:\r\n"
         "\t\t\t_ = a\r\n\t\t\t_ = b\r\n\t\t\t_ = c\r\n\t\tDownloadFolder = down\r\n"
         "\t\tUploadFolder = up\r\n\t\tCacheFolder = cache\r\n";
  auto node = start(folder);
  EXPECT_NE(node->output().find("mivel.stt:3: port = 70000: not a port from 1 to 65535; 3129 stays"),
            std::string::npos)
      << node->output();
  EXPECT_NE(node->output().find(
                " Noderef.txt: line 3 named no node (write IP:PORT or a node address string); "
                "left out\n"),
            std::string::npos)
      << node->output();
  Answer config = ctl(folder, {"config"});
  EXPECT_NE(config.text.find("\nspeed\t77\n"), std::string::npos) << config.text;
  EXPECT_NE(config.text.find("\ngroups\ta b c\n"), std::string::npos) << config.text;
  stop(node, folder);
}

}  // namespace
}  // namespace mivel
