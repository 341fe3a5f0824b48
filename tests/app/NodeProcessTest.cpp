#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/NodeProcess.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::NodeProcess;

TEST(NodeProcessTest, stopsCleanlyOnQuitAndOnSigint) {
  test::TempDir dir;
  {
    NodeProcess node(MIVEL_NODE_BINARY, dir / "a");
    std::string answer;
    ASSERT_TRUE(node.ask("help", [](const std::string& out) { return out.find("quit") != std::string::npos; },
                         10s, &answer));
    node.send("quit");
    EXPECT_EQ(node.waitExit(30s), 0);
  }
  {
    NodeProcess node(MIVEL_NODE_BINARY, dir / "b");
    ASSERT_TRUE(node.ask("help", [](const std::string& out) { return !out.empty(); }, 10s));
    node.signal(SIGINT);
    EXPECT_EQ(node.waitExit(30s), 0);
    std::string log = NodeProcess::readText(dir / "b" / "task.log");
    EXPECT_NE(log.find("TimerTask: Terminate"), std::string::npos) << log;
  }
}

TEST(NodeProcessTest, runsInItsFolderAndEndsEveryTaskOnSigterm) {
  test::TempDir dir;
  auto folder = dir / "node";
  NodeProcess node(MIVEL_NODE_BINARY, dir.path(), {"--dir", folder.string()});
  ASSERT_TRUE(node.ask("help", [](const std::string& out) { return !out.empty(); }, 10s));
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(30s), 0);
  std::string log = NodeProcess::readText(folder / "task.log");
  for (const char* task : {"ConsoleUserInterfaceTask", "TimerTask"}) {
    EXPECT_NE(log.find(std::string(task) + ": start "), std::string::npos) << task << "\n" << log;
    EXPECT_NE(log.find(std::string(task) + ": Terminate"), std::string::npos) << task;
  }
}

TEST(NodeProcessTest, refusesBadOptions) {
  test::TempDir dir;
  NodeProcess node(MIVEL_NODE_BINARY, dir / "a", {"--port", "70000"});
  EXPECT_EQ(node.waitExit(10s), 2);
  EXPECT_NE(node.output().find("not a port: 70000"), std::string::npos);
}

}  // namespace
}  // namespace mivel
