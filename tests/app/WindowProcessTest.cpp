/*
 * Runs the mivel window executable offscreen, alone or beside a headless node, and checks its
 * behavior from outside. It links to a node named in its Noderef.txt and stops its tasks cleanly
 * on SIGTERM. It exits with status 1 when stopped while showing the box of a refused start, and in
 * screenshot mode it writes one PNG per page and then exits. A start with a link hands the link to
 * the window already running for that folder instead of starting a second node. The control helper
 * runs mivel-node ctl against a folder to read the running node's state.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/NyNodeAddress.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::NodeProcess;

// The constructor sets QT_QPA_PLATFORM in the test process before any window in the test is
// started.
class WindowProcessTest : public ::testing::Test {
 protected:
  // No display here: the window draws offscreen, as it would for a headless screenshot.
  WindowProcessTest() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
  test::TempDir dir;
};

TEST_F(WindowProcessTest, linksToAHeadlessNodeAndStopsCleanlyOnSigterm) {
  // Two distinct ports: the first for the node, the second for the window.
  const std::vector<uint16_t> ports = test::freePorts(2);
  NodeProcess node(MIVEL_NODE_BINARY, dir / "node",
                   {"--address", "127.0.0.1", "--port", std::to_string(ports[0])});
  const auto folder = dir / "window";
  std::filesystem::create_directories(folder);
  {
    NyNodeAddress converter;
    // The node's encoded address goes into the window's Noderef.txt, so the window knows the node
    // from its start.
    std::ofstream(folder / "Noderef.txt")
        << converter.encode(InternetAddress(test::kLoopback, ports[0])) << "\n";
  }
  NodeProcess window(MIVEL_WINDOW_BINARY, dir.path(),
                     {"--dir", folder.string(), "--address", "127.0.0.1", "--port",
                      std::to_string(ports[1])});
  const std::string windowAddress = "127.0.0.1:" + std::to_string(ports[1]);
  bool linked = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls the node's mesh links every 500 ms until one leads to the window's address or 60 seconds
  // pass.
  while (!linked && std::chrono::steady_clock::now() < deadline) {
    // Once set, linked stays true for the rest of the pass; the link type is not looked at.
    for (const auto& [type, to] : test::meshLinksOf(node)) linked = linked || to == windowAddress;
    if (!linked) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(linked) << window.output();

  window.signal(SIGTERM);
  EXPECT_EQ(window.waitExit(60s), 0) << window.output();
  const std::string log = NodeProcess::readText(folder / "task.log");
  // A clean stop means each of these tasks logged its Terminate line in task.log.
  for (const char* task : {"GraphicalUserInterfaceTask", "NodeTask", "ConnectionTask"}) {
    EXPECT_NE(log.find(std::string(task) + ": Terminate"), std::string::npos) << task << "\n"
                                                                              << log;
  }
}

TEST_F(WindowProcessTest, aStopSignalClosesTheBoxOfAStartThatFailed) {
  const auto folder = dir / "node";
  NodeProcess node(MIVEL_NODE_BINARY, folder,
                   {"--address", "127.0.0.1", "--port", std::to_string(test::freePort())});
  // Waits until the node has logged its NodeTask, so it is running in the folder before the window
  // is started there.
  ASSERT_TRUE(test::eventually(
      [&] { return NodeProcess::readText(folder / "task.log").find("NodeTask") != std::string::npos; },
      30s));
  // The window points --dir at the node's folder, so its start is refused.
  NodeProcess window(MIVEL_WINDOW_BINARY, dir.path(),
                     {"--dir", folder.string(), "--address", "127.0.0.1", "--port",
                      std::to_string(test::freePort())});
  // The refusal's box is up once it is logged; nobody is there to click it.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string log = NodeProcess::readText(folder / "task.log");
        return log.find("GraphicalUserInterfaceTask: Error: another node runs in") !=
               std::string::npos;
      },
      30s))
      << window.output();
  window.signal(SIGTERM);
  // Status 1, not the 0 of a clean stop, marks a stop while the refusal box was showing.
  EXPECT_EQ(window.waitExit(20s), 1) << window.output();
}

TEST_F(WindowProcessTest, writesOneScreenshotPerPageAfterTheFirstTimerPass) {
  const auto shots = dir / "shots";
  NodeProcess window(MIVEL_WINDOW_BINARY, dir / "window",
                     {"--address", "127.0.0.1", "--port", std::to_string(test::freePort()),
                      "--search", "anything", "--screenshot", shots.string()});
  // The window ends by itself once the screenshots are written; 90 seconds covers the first timer
  // pass.
  EXPECT_EQ(window.waitExit(90s), 0) << window.output();
  for (const char* page :
       {"search", "task", "poem", "node", "maintenance", "download", "cache"}) {
    const auto file = shots / (std::string(page) + ".png");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // A PNG file begins with one byte and then the letters PNG, so bytes 1 to 3 are compared.
    EXPECT_EQ(NodeProcess::readText(file).substr(1, 3), "PNG");
  }
}

// Runs `mivel-node ctl` against the node of the folder; its output, and its exit status in status.
std::string control(const std::filesystem::path& scratch, const std::filesystem::path& folder,
                    const std::string& command, int* status = nullptr) {
  // ctl runs in the scratch folder but reaches the node through --dir.
  NodeProcess ctl(MIVEL_NODE_BINARY, scratch, {"--dir", folder.string(), "ctl", command});
  const int code = ctl.waitExit(60s);
  if (status) *status = code;
  return ctl.output();
}

TEST_F(WindowProcessTest, aLinkGoesToTheWindowRunningForTheFolderInsteadOfASecondNode) {
  const auto folder = dir / "window";
  // In the first link, %20 in n= must become a space, as the listing check expects "first
  // file.bin".
  const std::string first = "mivel:?h=0123456789abcdef0123456789abcdef&s=100&n=first%20file.bin";
  const std::string second = "mivel:?h=fedcba9876543210fedcba9876543210&s=200&n=second.bin";
  // No node runs there: the window starts with the link's download.
  NodeProcess window(MIVEL_WINDOW_BINARY, dir / "first",
                     {"--dir", folder.string(), "--address", "127.0.0.1", "--port",
                      std::to_string(test::freePort()), first});
  std::string listing;
  ASSERT_TRUE(test::eventually(
      [&] {
        // Polls ctl downloads until the first link's hash and decoded name are listed.
        listing = control(dir / "ctl", folder, "downloads");
        return listing.find("0123456789abcdef0123456789abcdef\tfirst file.bin\t") !=
               std::string::npos;
      },
      60s, 500ms))
      << listing << window.output();
  EXPECT_NE(listing.find("\tsearching\n"), std::string::npos) << listing;

  // A second start with a link hands it over and ends; the running window lists it.
  NodeProcess handed(MIVEL_WINDOW_BINARY, dir / "second", {"--dir", folder.string(), second});
  // The second start ends with 0 after handing over its link.
  EXPECT_EQ(handed.waitExit(60s), 0) << handed.output();
  listing = control(dir / "ctl", folder, "downloads");
  EXPECT_NE(listing.find("fedcba9876543210fedcba9876543210\tsecond.bin\t"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("2 downloads"), std::string::npos) << listing;

  // The same link again is refused with the reason; a plain start raises the window and ends.
  NodeProcess again(MIVEL_WINDOW_BINARY, dir / "again", {"--dir", folder.string(), second});
  // A link already in the list is refused with status 1 and the reason.
  EXPECT_EQ(again.waitExit(60s), 1);
  EXPECT_NE(again.output().find("already in the download list"), std::string::npos)
      << again.output();
  NodeProcess plain(MIVEL_WINDOW_BINARY, dir / "plain", {"--dir", folder.string()});
  EXPECT_EQ(plain.waitExit(60s), 0) << plain.output();
  NodeProcess malformed(MIVEL_WINDOW_BINARY, dir / "malformed",
                        {"--dir", folder.string(), "mivel:?h=0123&s=1"});
  // A hash too short for a link is refused with status 2, before anything is handed over.
  EXPECT_EQ(malformed.waitExit(60s), 2);
  EXPECT_NE(malformed.output().find("malformed hash in the link"), std::string::npos)
      << malformed.output();
  // None of the later starts logged the refusal of a second node, so each one reached the running
  // window.
  EXPECT_EQ(NodeProcess::readText(folder / "task.log").find("another node runs in"),
            std::string::npos);

  window.signal(SIGTERM);
  EXPECT_EQ(window.waitExit(60s), 0) << window.output();
  // The downloads from links are kept for the next start.
  const std::string saved = NodeProcess::readText(folder / "download.stt");
  // The link's download is saved with link = 1 in download.stt's CRLF and tab-indented form.
  EXPECT_NE(saved.find("second.bin\r\n\t\tlink = 1"), std::string::npos) << saved;
}

}  // namespace
}  // namespace mivel
