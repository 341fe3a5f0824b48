/*
 * Starts five node processes on the loopback, each in its own folder with a Noderef.txt naming up
 * to two nodes started before it, and waits until each one has a mesh link. It then stops the last
 * node with quit and requires every other node to drop its link to it within 15 s. Finally all
 * nodes quit; each must exit with 0 and leave an empty dead.log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "protocol/NyNodeAddress.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::NodeProcess;

bool linkedTo(NodeProcess& node, const std::string& address) {
  for (const auto& [type, to] : test::meshLinksOf(node)) {
    if (to == address) return true;
  }
  return false;
}

TEST(MeshTest, nodesOnOneHostLinkUpAndDropANodeThatStops) {
  constexpr int kNodes = 5;
  test::TempDir dir;
  NyNodeAddress converter;
  const std::vector<uint16_t> ports = test::freePorts(kNodes);
  auto address = [&](int i) { return "127.0.0.1:" + std::to_string(ports[i]); };

  // Each node is introduced to the one or two started before it.
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    std::filesystem::path folder = dir / ("node" + std::to_string(i));
    std::filesystem::create_directories(folder);
    {
      std::ofstream list(folder / "Noderef.txt");
      // Node 0 lists nobody, node 1 lists node 0, and node 3 lists nodes 1 and 2.
      for (int j = std::max(0, i - 2); j < i; ++j) {
        list << converter.encode(InternetAddress(test::kLoopback, ports[j])) << "\n";
      }
    }
    nodes.push_back(std::make_unique<NodeProcess>(
        MIVEL_NODE_BINARY, folder,
        std::vector<std::string>{"--address", "127.0.0.1", "--port", std::to_string(ports[i])}));
    std::string self;
    // A line in reply to self marks the node as started.
    ASSERT_TRUE(nodes.back()->ask(
        "self", [](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s,
        &self))
        << "node " << i << " did not start: " << nodes.back()->output();
  }

  // One 40 s deadline for every node to get a link.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  std::set<int> unlinked;
  for (int i = 0; i < kNodes; ++i) unlinked.insert(i);
  while (!unlinked.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = unlinked.begin(); it != unlinked.end();) {
      // erase returns the following element, so a linked node leaves the set without breaking the
      // walk.
      it = test::meshLinksOf(*nodes[*it]).empty() ? std::next(it) : unlinked.erase(it);
    }
    std::this_thread::sleep_for(500ms);
  }
  for (int i : unlinked) ADD_FAILURE() << "node " << i << " has no mesh link";

  // The last node stops; everyone who was linked to it lets it go.
  const int victim = kNodes - 1;
  bool someoneLinked = false;
  // Waits until someone links to the node that is to stop, allowing up to 10 s past the first
  // deadline.
  while (!someoneLinked && std::chrono::steady_clock::now() < deadline + 10s) {
    for (int i = 0; i < victim && !someoneLinked; ++i)
      someoneLinked = linkedTo(*nodes[i], address(victim));
    if (!someoneLinked) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(someoneLinked) << "nobody links to the node that is to stop";
  nodes[victim]->send("quit");
  EXPECT_EQ(nodes[victim]->waitExit(30s), 0);
  // A fresh 15 s for the links to go.
  deadline = std::chrono::steady_clock::now() + 15s;
  std::set<int> stillLinked;
  // Checked at least once, even right after the quit.
  do {
    stillLinked.clear();
    for (int i = 0; i < victim; ++i) {
      if (linkedTo(*nodes[i], address(victim))) stillLinked.insert(i);
    }
    if (!stillLinked.empty()) std::this_thread::sleep_for(500ms);
  } while (!stillLinked.empty() && std::chrono::steady_clock::now() < deadline);
  for (int i : stillLinked) ADD_FAILURE() << "node " << i << " still links to the stopped node";

  for (int i = 0; i < victim; ++i) nodes[i]->send("quit");
  for (int i = 0; i < victim; ++i) {
    EXPECT_EQ(nodes[i]->waitExit(30s), 0) << "node " << i;
    std::string dead = NodeProcess::readText(nodes[i]->folder() / "dead.log");
    EXPECT_EQ(dead, "") << "node " << i;
  }
}

}  // namespace
}  // namespace mivel
