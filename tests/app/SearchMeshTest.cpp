/*
 * Runs real node processes against each other over loopback and checks that a search crosses the
 * mesh to a file another node holds. cacheFile seeds a node's cache on disk before it starts, so
 * that node holds a file without sharing it at run time. keyRows and meshLinks turn the console's
 * answers into a map and a set, which the tests poll until a deadline. IdleCallers keeps silent
 * connections open from a background thread and reopens whichever the node drops, while the first
 * test checks that a newcomer still links and finds the cached file. The second test chains four
 * nodes, each seeded only with the next, and searches from one end for the file held at the other.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "protocol/NyNodeAddress.h"
#include "protocol/WireBytes.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/RawPeer.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::NodeProcess;

// Puts one complete file into a node's cache before the node runs: its block database and its
// row in the cache index.
void cacheFile(const std::filesystem::path& nodeFolder, const std::string& name, Bytes content) {
  const std::filesystem::path cache = nodeFolder / "cache";
  std::filesystem::create_directories(cache);
  // One digest serves twice: it names the block database file and it is the hash of the index row,
  // the same value the tests later compare as toHex(md5(content)).
  const auto digest = md5(content);
  {
    // The database and its writer live in this block, so they are destroyed before the index row
    // is written.
    auto db = openBlockDatabase(cacheFilePath(cache.string(), digest));
    createBlockSchema(*db);
    BlockWriter writer(*db, digest);
    // Block numbers run from 0 while the block's start lies inside the content; the last block
    // takes only the bytes left, and empty content writes no block at all.
    for (uint64_t block = 0; block * kBlockSize < content.size(); ++block) {
      const size_t start = block * kBlockSize;
      const size_t length = std::min<size_t>(kBlockSize, content.size() - start);
      writer.writePlain(static_cast<uint32_t>(block),
                        std::span<uint8_t>(content.data() + start, length));
    }
    // Called once, after every block has been written.
    writer.finalize();
  }
  SemaphoreResource locks;
  locks.create(11);
  CacheHeaderTable index((cache / "index.db").string(), locks, 11);
  CacheHeader header;
  header.hash.assign(digest.begin(), digest.end());
  header.size = content.size();
  header.name = name;
  header.mtime = 1700000000;
  // A fixed referral count; the chain test expects it back as "4" in the fifth field of the key
  // row.
  header.referred_count = 4;
  header.bitmap.fill(content.size());
  // A bitmap filled for the whole size, together with completed = 1, records the file as complete.
  header.completed = 1;
  index.insert(header);
  index.close();
}

// The console's rows for a search: hash to the whole row.
std::map<std::string, std::vector<std::string>> keyRows(NodeProcess& node,
                                                        const std::string& command) {
  std::string answer;
  std::map<std::string, std::vector<std::string>> rows;
  // Waits up to 10 s for an answer that lists keys; if none comes, the map stays empty, which
  // callers read as nothing found.
  if (!node.ask(
          command, [](const std::string& out) { return test::listed(out, "key", "keys"); }, 10s,
          &answer)) {
    return rows;
  }
  std::istringstream lines(answer);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    std::string field;
    while (std::getline(row, field, '\t')) fields.push_back(field);
    // Only lines of exactly five tab-separated fields are kept, and the header line whose first
    // field is "hash" is skipped. Each row is stored whole under its hash, so callers read the
    // name, size, holder and count by field index 1 to 4.
    if (fields.size() == 5 && fields[0] != "hash") rows[fields[0]] = fields;
  }
  return rows;
}

// The addresses a node has mesh links to, either way.
std::set<std::string> meshLinks(NodeProcess& node) {
  std::set<std::string> links;
  // The link type is dropped, so a peer linked in both directions counts once.
  for (const auto& [type, to] : test::meshLinksOf(node)) links.insert(to);
  return links;
}

// Callers that hold a node's port and never say a word: one connection from each of `count`
// addresses, opened again whenever the node lets it go.
class IdleCallers {
 public:
  // A slot holding -1 has no connection. The first reopen runs on the constructing thread, so the
  // connections that succeed are already open before the background thread starts.
  IdleCallers(uint16_t port, size_t count) : port_(port), fds_(count, -1) {
    reopen();
    thread_ = std::thread([this] {
      // Each round first lets go of closed connections and then reopens the freed slots. The 200
      // ms poll bounds how long a stop request waits.
      while (!stop_) {
        letGoOfClosed();
        reopen();
      }
    });
  }
  ~IdleCallers() {
    // The thread is joined before the descriptors are closed, so fds_ is never touched by both
    // threads at once.
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  IdleCallers(const IdleCallers&) = delete;
  IdleCallers& operator=(const IdleCallers&) = delete;

  // Connections the node has closed so far.
  size_t closed() const { return closed_; }

 private:
  void letGoOfClosed() {
    std::vector<pollfd> polled;
    // Slots holding -1 are passed as well; poll ignores negative descriptors and leaves their
    // revents at 0.
    for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
    // On a timeout or an error nothing changes, and the loop tries again.
    if (::poll(polled.data(), polled.size(), 200) <= 0) return;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (polled[i].revents == 0) continue;
      uint8_t bytes[512];
      // Data that arrives is read and thrown away, and the connection is kept. A return of 0 (the
      // node closed it) or an error frees the slot and counts one closed connection.
      if (::recv(fds_[i], bytes, sizeof bytes, 0) > 0) continue;
      ::close(fds_[i]);
      fds_[i] = -1;
      ++closed_;
    }
  }
  void reopen() {
    // stop_ is checked before each connect, so a long run of failing connects cannot hold up the
    // destructor.
    for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
      if (fds_[i] >= 0) continue;
      try {
        // Slot i dials from source address kLoopback + 1 + i, so each caller arrives from an
        // address of its own.
        fds_[i] = test::connectLoopback(port_, test::kLoopback + 1 + static_cast<uint32_t>(i));
      } catch (const std::runtime_error&) {
        // Tried again on the next round.
      }
    }
  }

  uint16_t port_;
  std::vector<int> fds_;
  // Both fields are atomic because the background thread writes them while other threads read
  // them.
  std::atomic<size_t> closed_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(SearchMeshTest, aNewcomerLinksAndSearchesWhileTwoHundredIdleCallersHoldThePort) {
  test::TempDir dir;
  // ports[0] belongs to the node whose port the callers hold, ports[1] to the newcomer.
  const std::vector<uint16_t> ports = test::freePorts(2);
  const std::string heldAddress = "127.0.0.1:" + std::to_string(ports[0]);
  Bytes content(100000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + i / 97);
  const std::string hash = toHex(md5(content));
  // Written before the held node starts, so the file is in its cache from its first moment.
  cacheFile(dir / "held", "flood survivor.ogg", content);
  NodeProcess held(MIVEL_NODE_BINARY, dir / "held",
                   {"--address", "127.0.0.1", "--port", std::to_string(ports[0])});
  // The first line of the answer to "self" is taken as the sign that the node runs.
  ASSERT_TRUE(held.ask(
      "self", [](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
      << held.output();

  std::filesystem::create_directories(dir / "newcomer");
  // The newcomer's node list names only the held node, written as an encoded node address.
  std::ofstream(dir / "newcomer" / "Noderef.txt")
      << NyNodeAddress().encode(InternetAddress(test::kLoopback, ports[0])) << "\n";
  // The callers fill the port before the newcomer starts, and the clock starts after them, so the
  // time measured covers only the newcomer.
  auto idle = std::make_unique<IdleCallers>(ports[0], 200);
  const auto start = std::chrono::steady_clock::now();
  NodeProcess newcomer(MIVEL_NODE_BINARY, dir / "newcomer",
                       {"--address", "127.0.0.1", "--port", std::to_string(ports[1])});
  auto secondsSinceStart = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  // A generous bound: the lock-out this guards against lasted minutes.
  bool linked = false;
  // Polls every 200 ms, for at most 60 s after the newcomer's start.
  while (!linked && secondsSinceStart() < 60) {
    linked = meshLinks(newcomer).count(heldAddress) != 0;
    if (!linked) std::this_thread::sleep_for(200ms);
  }
  const double linkedAfter = secondsSinceStart();
  std::cout << "[ figure   ] 200 idle callers (" << idle->closed()
            << " let go and back so far): the newcomer linked after " << linkedAfter << " s\n";
  ASSERT_TRUE(linked) << "the newcomer never linked to the node its idle callers hold";

  ASSERT_TRUE(newcomer.ask(
      "search survivor", [](const std::string& out) { return test::listed(out, "key", "keys"); },
      10s));
  bool found = false;
  // The 120 s limit counts from the same start, so linking and finding share one budget.
  while (!found && secondsSinceStart() < 120) {
    found = keyRows(newcomer, "keys survivor").count(hash) != 0;
    if (!found) std::this_thread::sleep_for(500ms);
  }
  std::cout << "[ figure   ] and found the file its search named after " << secondsSinceStart()
            << " s\n";
  EXPECT_TRUE(found) << "the newcomer's search found nothing";
  // Stops the callers' thread and closes their connections before either node is told to quit.
  idle.reset();

  for (NodeProcess* node : {&newcomer, &held}) {
    node->send("quit");
    EXPECT_EQ(node->waitExit(30s), 0);
    // An empty dead.log after a clean exit is part of the expected result.
    EXPECT_EQ(NodeProcess::readText(node->folder() / "dead.log"), "");
  }
}

TEST(SearchMeshTest, aWordSearchedAtOneEndOfAChainFindsAFileHeldAtTheOther) {
  constexpr int kNodes = 4;  // A, B, C, D
  test::TempDir dir;
  NyNodeAddress converter;
  const std::vector<uint16_t> ports = test::freePorts(kNodes);
  auto address = [&](int i) { return "127.0.0.1:" + std::to_string(ports[i]); };
  // Node i runs in folder "a", "b", "c" or "d".
  auto folder = [&](int i) { return dir / std::string(1, static_cast<char>('a' + i)); };

  Bytes content(150000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::string hash = toHex(md5(content));
  // Only D, the last node, holds the file.
  cacheFile(folder(3), "faraway concert.ogg", content);

  // Each node knows only the next one up the chain; the top one starts first so that every
  // other finds its neighbour listening.
  std::vector<std::unique_ptr<NodeProcess>> nodes(kNodes);
  // Nodes start from D down to A, and each must answer "self" before the next is launched.
  for (int i = kNodes - 1; i >= 0; --i) {
    std::filesystem::create_directories(folder(i));
    {
      // Even nodes (A and C) name their neighbour by encoded address, the odd node B by a comment
      // line and a plain IP:PORT. D's list stays empty.
      std::ofstream list(folder(i) / "Noderef.txt");
      // Seeds are written either way: as node address strings and as plain IP:PORT lines.
      if (i + 1 < kNodes && i % 2 == 0)
        list << converter.encode(InternetAddress(test::kLoopback, ports[i + 1])) << "\n";
      if (i + 1 < kNodes && i % 2 == 1) list << "# the next node\n" << address(i + 1) << "\n";
    }
    nodes[i] = std::make_unique<NodeProcess>(
        MIVEL_NODE_BINARY, folder(i),
        std::vector<std::string>{"--address", "127.0.0.1", "--port", std::to_string(ports[i])});
    ASSERT_TRUE(nodes[i]->ask(
        "self", [](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
        << "node " << i << " did not start: " << nodes[i]->output();
  }
  NodeProcess& a = *nodes[0];
  NodeProcess& d = *nodes[3];
  std::string status;
  ASSERT_TRUE(d.ask(
      "status", [](const std::string& out) { return out.find('\n') != std::string::npos; }, 10s,
      &status));
  // D reports one key: the file that cacheFile placed in its cache.
  EXPECT_NE(status.find("\tkeys: 1\t"), std::string::npos)
      << "the holder knows its own file: " << status;
  EXPECT_TRUE(keyRows(a, "keys concert").empty());

  // The chain's links: A-B, B-C, C-D (whatever else the nodes learn of each other).
  auto deadline = std::chrono::steady_clock::now() + 40s;
  // Holds each node whose link to the next has not been seen yet. A node leaves the set once its
  // own list of links shows the next node's address.
  std::set<int> open = {0, 1, 2};
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = open.begin(); it != open.end();) {
      it = meshLinks(*nodes[*it]).count(address(*it + 1)) ? open.erase(it) : std::next(it);
    }
    if (!open.empty()) std::this_thread::sleep_for(500ms);
  }
  // Every link still missing at the deadline is reported on its own.
  for (int i : open) FAIL() << "no link between node " << i << " and node " << i + 1;

  EXPECT_TRUE(keyRows(a, "keys concert").empty()) << "A does not hold D's key before it searches";
  std::string started;
  ASSERT_TRUE(a.ask(
      "search concert",
      [](const std::string& out) { return test::listed(out, "key", "keys"); }, 10s, &started));

  std::vector<std::string> found;
  deadline = std::chrono::steady_clock::now() + 60s;
  // Polls once a second, for at most 60 s after the search starts.
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    auto rows = keyRows(a, "keys concert");
    if (rows.count(hash)) found = rows[hash];
    if (found.empty()) std::this_thread::sleep_for(1s);
  }
  ASSERT_FALSE(found.empty()) << "A never learned of D's file";
  EXPECT_EQ(found[1], "faraway concert.ogg");
  // 150000 bytes divided by 1024 is 146.48, shown with one decimal as 146.5KB.
  EXPECT_EQ(found[2], "146.5KB");
  EXPECT_EQ(found[3], address(3)) << "the key names D as the holder";
  EXPECT_EQ(found[4], "4");
  auto told = [&a] { return a.output().find(" found 1 key for 'concert'\n") != std::string::npos; };
  EXPECT_TRUE(test::eventually(told, 10s)) << "the search's first key is told of: " << a.output();
  // A search starting with "%" followed by the hash finds the same key by its hash.
  EXPECT_EQ(keyRows(a, "keys %" + hash).count(hash), 1u) << "and a hash search finds it too";
  EXPECT_TRUE(keyRows(d, "keys concert").empty()) << "a node's own keys are left out of its rows";

  // Every node is told to quit first, and only then are their exits awaited one by one.
  for (auto& node : nodes) node->send("quit");
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(nodes[i]->waitExit(30s), 0) << "node " << i;
    EXPECT_EQ(NodeProcess::readText(folder(i) / "dead.log"), "") << "node " << i;
  }
}

}  // namespace
}  // namespace mivel
