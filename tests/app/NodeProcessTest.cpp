/*
 * Starts the node binary as a child process in a temporary folder and checks how it starts and
 * ends. A quit command, SIGINT and SIGTERM each give exit 0 and a task log showing the tasks
 * terminated. Bad options give exit 2 with a message, and a port or a folder already in use gives
 * exit 1. A node killed with SIGKILL leaves its folder free for the next one, and the
 * address-string tool and the self command print the encoded node address.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "protocol/NyConnection.h"
#include "protocol/NyNodeAddress.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::NodeProcess;

// Nodes of tests listen on the loopback, each on a port of its own.
std::vector<std::string> onLoopback(uint16_t port = test::freePort()) {
  // Each call without a port takes a new free one, since the default argument is evaluated at
  // every call.
  return {"--address", "127.0.0.1", "--port", std::to_string(port)};
}

TEST(NodeProcessTest, stopsCleanlyOnQuitAndOnSigint) {
  test::TempDir dir;
  {
    NodeProcess node(MIVEL_NODE_BINARY, dir / "a", onLoopback());
    std::string answer;
    // Help text naming quit shows the console is ready for that command.
    ASSERT_TRUE(node.ask(
        "help", [](const std::string& out) { return out.find("quit") != std::string::npos; }, 10s,
        &answer));
    node.send("quit");
    EXPECT_EQ(node.waitExit(30s), 0);
  }
  {
    NodeProcess node(MIVEL_NODE_BINARY, dir / "b", onLoopback());
    ASSERT_TRUE(node.ask(
        "help", [](const std::string& out) { return !out.empty(); }, 10s));
    // Ends through the signal rather than the console; the log must show TimerTask terminating.
    node.signal(SIGINT);
    EXPECT_EQ(node.waitExit(30s), 0);
    std::string log = NodeProcess::readText(dir / "b" / "task.log");
    EXPECT_NE(log.find("TimerTask: Terminate"), std::string::npos) << log;
  }
}

TEST(NodeProcessTest, runsInItsFolderAndEndsEveryTaskOnSigterm) {
  test::TempDir dir;
  auto folder = dir / "node";
  // The process is started in dir but told to use folder; the log is looked for in folder, where
  // the node runs.
  std::vector<std::string> args = {"--dir", folder.string()};
  for (const std::string& arg : onLoopback()) args.push_back(arg);
  NodeProcess node(MIVEL_NODE_BINARY, dir.path(), args);
  ASSERT_TRUE(node.ask(
      "help", [](const std::string& out) { return !out.empty(); }, 10s));
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(30s), 0);
  std::string log = NodeProcess::readText(folder / "task.log");
  // Each of these tasks must log both its start and its Terminate.
  for (const char* task : {"ConsoleUserInterfaceTask", "TimerTask", "ControlTask", "ConnectionTask",
                           "LinkTask", "NodeTask"}) {
    EXPECT_NE(log.find(std::string(task) + ": start "), std::string::npos) << task << "\n" << log;
    EXPECT_NE(log.find(std::string(task) + ": Terminate"), std::string::npos) << task;
  }
}

TEST(NodeProcessTest, refusesBadOptions) {
  test::TempDir dir;
  // 70000 is past the 16-bit port range: exit 2 and a message naming the range.
  NodeProcess node(MIVEL_NODE_BINARY, dir / "a", {"--port", "70000"});
  EXPECT_EQ(node.waitExit(10s), 2);
  EXPECT_NE(node.output().find("--port: 70000 is not a port from 1 to 65535"), std::string::npos);
  // 256 is no octet value.
  NodeProcess badAddress(MIVEL_NODE_BINARY, dir / "b", {"--address", "192.0.2.256"});
  EXPECT_EQ(badAddress.waitExit(10s), 2);
  EXPECT_NE(badAddress.output().find("--address: 192.0.2.256 is not an IPv4 address"),
            std::string::npos);
  // This path is a file, not a folder, so --dir on it must be refused with exit 2 and just that
  // one line.
  const std::string file = (dir / "b" / "console.out").string();
  NodeProcess notAFolder(MIVEL_NODE_BINARY, dir / "c", {"--dir", file});
  EXPECT_EQ(notAFolder.waitExit(10s), 2);
  EXPECT_EQ(notAFolder.output(), "mivel-node: cannot use folder " + file + ": Not a directory\n");
}

TEST(NodeProcessTest, aPortInUseEndsTheStartAtOnceAndSaysWhy) {
  test::TempDir dir;
  const uint16_t port = test::freePort();
  NyConnection squatter;
  // The port is held before the node starts, so the node's listen fails and it exits with 1.
  squatter.listen(port, 4);
  NodeProcess node(MIVEL_NODE_BINARY, dir / "a", onLoopback(port));
  EXPECT_EQ(node.waitExit(60s), 1);
  EXPECT_NE(node.output().find("Exception: --Nodeタスクの起動に失敗\ncannot listen on 0.0.0.0:" +
                               std::to_string(port) + ": Address already in use\n"),
            std::string::npos)
      << node.output();
}

TEST(NodeProcessTest, oneFolderServesOneNodeAtATime) {
  test::TempDir dir;
  const std::string folder = (dir / "a").string();
  // Starts a node in a folder of its own but gives it a's folder through --dir.
  auto second = [&](const char* name) {
    std::vector<std::string> args = {"--dir", folder};
    for (const std::string& arg : onLoopback()) args.push_back(arg);
    return std::make_unique<NodeProcess>(MIVEL_NODE_BINARY, dir / name, args);
  };
  auto running = [](NodeProcess& node) {
    return node.ask(
        "self", [](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s);
  };
  auto first = std::make_unique<NodeProcess>(MIVEL_NODE_BINARY, dir / "a", onLoopback());
  ASSERT_TRUE(running(*first));
  auto refused = second("b");
  // Refused with exit 1, with a message naming the folder and the process already in it.
  EXPECT_EQ(refused->waitExit(30s), 1);
  EXPECT_NE(refused->output().find("Error: another node runs in " + folder + " (process "),
            std::string::npos)
      << refused->output();
  EXPECT_TRUE(running(*first)) << "the node that was there goes on";

  // The lock goes with the process, however it ends.
  first->signal(SIGKILL);
  // No clean shutdown happens, yet the next node must still start in the folder.
  first->waitExit(10s);
  auto next = second("c");
  EXPECT_TRUE(running(*next)) << next->output();
  next->send("quit");
  EXPECT_EQ(next->waitExit(30s), 0);
}

TEST(NodeProcessTest, printsNodeAddressStrings) {
  test::TempDir dir;
  NyNodeAddress converter;
  const std::string expected = converter.encode(InternetAddress(0xC0000207, 7743));
  NodeProcess tool(MIVEL_NODE_BINARY, dir / "tool", {"--address-string", "192.0.2.7:7743"});
  EXPECT_EQ(tool.waitExit(10s), 0);
  EXPECT_EQ(tool.output(), expected + "\n");
  // No port given: exit 2.
  NodeProcess wrong(MIVEL_NODE_BINARY, dir / "wrong", {"--address-string", "192.0.2.7"});
  EXPECT_EQ(wrong.waitExit(10s), 2);

  const uint16_t port = test::freePort();
  NodeProcess node(MIVEL_NODE_BINARY, dir / "node", onLoopback(port));
  const std::string own = converter.encode(InternetAddress(test::kLoopback, port));
  // The answer alone, after what the node says at start.
  ASSERT_TRUE(test::eventually(
      [&] { return node.output().find("\nknown nodes: ") != std::string::npos; }, 60s, 50ms))
      << node.output();
  std::string answer;
  ASSERT_TRUE(node.ask(
      "self", [&](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s,
      &answer));
  // The encoded address, a tab, then the address and port in dotted form.
  EXPECT_EQ(answer, own + "\t127.0.0.1:" + std::to_string(port) + "\n");
  node.send("quit");
  EXPECT_EQ(node.waitExit(30s), 0);
}

}  // namespace
}  // namespace mivel
