#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cache/BlockStore.h"
#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "network/Connection.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeAddress.h"
#include "search/NyQuery.h"
#include "support/CacheFixture.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeListFile.h"
#include "support/NodeProcess.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NodeProcess;

std::string hashOf(const std::vector<uint8_t>& content) {
  return toHex(md5(content));
}

// One node of a test mesh, in its own folder under `root`, introduced to the given ports.
class Node {
 public:
  Node(const fs::path& root, const std::string& name, uint16_t port,
       std::vector<uint16_t> peers = {})
      : folder_(root / name), port_(port), peers_(std::move(peers)) {
    fs::create_directories(folder_ / "up");
    start();
  }

  void start() {
    test::writeNodeList(folder_, peers_);
    // The console output of an earlier run must not be taken for this one's.
    fs::remove(folder_ / "console.out");
    process_ = std::make_unique<NodeProcess>(
        MIVEL_NODE_BINARY, folder_,
        std::vector<std::string>{"--address", "127.0.0.1", "--port", std::to_string(port_)});
    ASSERT_TRUE(process_->ask(
        "self", [](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s))
        << process_->output();
  }

  // Stops the node (quit, or a signal) and checks that it ended cleanly.
  void stop(int signal = 0) {
    if (signal == 0) {
      process_->send("quit");
    } else {
      process_->signal(signal);
    }
    EXPECT_EQ(process_->waitExit(60s), 0) << folder_;
    EXPECT_EQ(NodeProcess::readText(folder_ / "dead.log"), "") << folder_;
    process_.reset();
  }

  // The output of a console command, once done says it is whole.
  std::string ask(const std::string& command,
                  const std::function<bool(const std::string&)>& done) {
    std::string answer;
    process_->ask(command, done, 20s, &answer);
    return answer;
  }
  // ... once it holds its closing marker.
  std::string ask(const std::string& command, const std::string& marker) {
    return ask(command, [&](const std::string& out) { return out.find(marker) != std::string::npos; });
  }
  // ... of a listing, once it holds its count line ("1 entry", "2 entries").
  std::string ask(const std::string& command, const std::string& one, const std::string& many) {
    return ask(command, [&](const std::string& out) { return test::listed(out, one, many); });
  }

  // Runs the command until its output satisfies the condition, within the time given.
  bool waitFor(const std::string& command, const std::string& marker,
               const std::function<bool(const std::string&)>& condition,
               std::chrono::seconds timeout) {
    return waitUntil([&] { return condition(ask(command, marker)); }, timeout);
  }
  bool waitFor(const std::string& command, const std::string& one, const std::string& many,
               const std::function<bool(const std::string&)>& condition,
               std::chrono::seconds timeout) {
    return waitUntil([&] { return condition(ask(command, one, many)); }, timeout);
  }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  void share(const std::string& name, const std::vector<uint8_t>& content) {
    test::writeFile((folder_ / "up" / name).string(), content);
  }
  // Waits until every file of the upload folder is in the cache.
  bool encoded(size_t entries) {
    return waitFor(
        "cache", "entry", "entries",
        [&](const std::string& out) {
          size_t complete = 0;
          for (size_t at = out.find("\t100%\t"); at != std::string::npos;
               at = out.find("\t100%\t", at + 1))
            ++complete;
          return complete >= entries && fs::is_empty(folder_ / "up");
        },
        60s);
  }
  void search(const std::string& hash) {
    if (searched_.insert(hash).second) process_->send("search %" + hash);
  }
  // Searches the mesh for the hash until a key for it is known.
  bool findKey(const std::string& hash) {
    search(hash);
    return waitFor(
        "keys %" + hash, "key", "keys",
        [&](const std::string& out) { return out.find(hash + "\t") != std::string::npos; }, 60s);
  }
  bool downloaded(const std::string& name, const std::vector<uint8_t>& content,
                  std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = (folder_ / "down" / name).string();
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(path) && test::readFile(path) == content) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // The referred count the cache page shows for an entry.
  long referred(const std::string& hash) {
    std::istringstream lines(ask("cache", "entry", "entries"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(hash, 0) != 0) continue;
      return std::stol(line.substr(line.rfind('\t') + 1));
    }
    return -1;
  }

  NodeProcess& process() { return *process_; }
  const fs::path& folder() const { return folder_; }
  uint16_t port() const { return port_; }

 private:
  fs::path folder_;
  uint16_t port_;
  std::vector<uint16_t> peers_;
  std::unique_ptr<NodeProcess> process_;
  std::set<std::string> searched_;
};

TEST(ShareProcessTest, FilesSharedByOneNodeArriveWholeAtAnother) {
  test::TempDir dir;
  auto ports = test::freePorts(2);
  const std::vector<uint8_t> empty;
  const auto small = test::randomBytes(65537, 1);
  const auto big = test::randomBytes(3 * 1024 * 1024, 2);
  const std::string japanese = "日本語の名前のファイル.bin";

  // A links to B: B's searches then go down to A, which answers them from its own keys.
  Node b(dir.path(), "b", ports[1]);
  Node a(dir.path(), "a", ports[0], {ports[1]});
  a.share("empty.txt", empty);
  a.share("small.bin", small);
  a.share(japanese, big);
  ASSERT_TRUE(a.encoded(3));
  EXPECT_NE(a.process().output().find(" shared small.bin (" + hashOf(small) + ")\n"),
            std::string::npos)
      << "a file shared is told of";
  // Each file is a key of A as soon as it is encoded, long before A's first minute is up.
  EXPECT_TRUE(a.waitFor(
      "status", "\n", [](const std::string& out) { return out.find("\tkeys: 3\t") != std::string::npos; },
      20s))
      << a.ask("status", "\n");

  for (const auto* content : {&empty, &small, &big}) b.search(hashOf(*content));
  for (const auto* content : {&empty, &small, &big}) {
    ASSERT_TRUE(b.findKey(hashOf(*content))) << b.process().output();
    b.process().send("download " + hashOf(*content));
  }
  EXPECT_TRUE(b.downloaded("empty.txt", empty, 60s));
  EXPECT_TRUE(b.downloaded("small.bin", small, 60s));
  EXPECT_TRUE(b.downloaded(japanese, big, 60s));
  // A download is told of as it is added, complete and decoded, with where the file is.
  for (const std::string& line :
       {" download added: small.bin (" + hashOf(small) + ")\n",
        " download complete: small.bin (" + hashOf(small) + ")\n",
        std::string(" decoded small.bin to down/small.bin\n")}) {
    EXPECT_TRUE(test::eventually(
        [&] { return b.process().output().find(line) != std::string::npos; }, 10s))
        << line << " not in: " << b.process().output();
  }
  b.stop();
  a.stop();
}

// A node written with the wire codecs alone: it answers every search with the keys it is given,
// and serves the blocks of one file to whoever asks.
class ScriptedNode {
 public:
  explicit ScriptedNode(std::vector<uint8_t> content = {}) : content_(std::move(content)) {
    listener_.setTimeout(1, 0);
    listener_.listen(0, 8);
    port_ = listener_.localAddress().port();
    thread_ = std::thread([this] { serve(); });
  }
  // A key naming a file held by the node at the port.
  void offer(const std::vector<uint8_t>& content, const std::string& name, uint16_t port) {
    NyKeyInformation key;
    key.setHash(md5(content));
    key.setSize(static_cast<uint32_t>(content.size()));
    key.setName(name);
    key.setKey_address(test::kLoopback);
    key.setKey_port(port);
    key.setKey_version(5);
    key.setTimer(1500);
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
  }
  ~ScriptedNode() {
    stop_ = true;
    thread_.join();
    for (auto& t : links_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      try {
        auto accepted = listener_.accept();
        links_.emplace_back(
            [this, caller = std::make_shared<decltype(accepted)>(std::move(accepted))]() mutable {
              talk(std::move(caller->first), caller->second);
            });
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  void talk(std::unique_ptr<NyConnection> connection, const NyProtocolHeader& header) {
    try {
      Configuration configuration;
      configuration.setListeningPort(port_);
      configuration.setOwnAddress(test::kLoopback);
      Connection link;
      NyConnectionType type;
      link.answer(header, std::move(connection), configuration, type);
      link.connection().setTimeout(1, 0);
      while (!stop_) {
        std::unique_ptr<NyRawCommand> raw;
        try {
          raw = link.connection().receiveCommand();
        } catch (const ConnectionTimeOut&) {
          continue;
        }
        if (raw->code() == static_cast<uint8_t>(CommandCode::Query)) {
          NyQuery query(*raw);
          if (query.qr() != 0 || query.viaNodes().empty()) continue;
          {
            std::lock_guard lock(mutex_);
            for (const auto& key : keys_) query.addKey(key);
          }
          auto via = query.viaNodes();
          via.pop_back();
          query.setViaNodes(via);
          query.setQr(1);
          link.connection().sendCommand(query);
        } else if (raw->code() == static_cast<uint8_t>(CommandCode::FileRequest)) {
          NyFileRequest request(*raw);
          const auto digest = md5(content_);
          for (uint32_t n = request.firstBlock(); n < request.firstBlock() + request.blockCount();
               ++n) {
            if (uint64_t{n} * kBlockSize >= content_.size()) break;
            std::vector<uint8_t> bytes = test::blockOf(content_, n);
            NyFileResponse response;
            response.setTaskId(request.taskId());
            response.setBlockNo(n);
            response.setBlockHash(sealBlock(n, digest, bytes));
            response.setData(bytes);
            link.connection().sendCommand(response);
          }
        }
      }
    } catch (const std::exception&) {
      // The node hung up.
    }
  }

  std::vector<uint8_t> content_;
  std::mutex mutex_;
  std::vector<NyKeyInformation> keys_;
  NyConnection listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::vector<std::thread> links_;
};

TEST(ShareProcessTest, AFileHeldByTwoNodesComesFromBoth) {
  test::TempDir dir;
  auto ports = test::freePorts(3);
  const auto big = test::randomBytes(3 * 1024 * 1024, 3);
  const std::string hash = hashOf(big);
  Node a(dir.path(), "a", ports[0]);
  Node c(dir.path(), "c", ports[2]);
  a.share("shared.bin", big);
  c.share("shared.bin", big);
  ASSERT_TRUE(a.encoded(1));
  ASSERT_TRUE(c.encoded(1));

  // B's only link goes to a node whose answers name both holders at once, so that B knows the
  // two sources before it asks for a block (a key table keeps one holder per file, and which one
  // a real neighbour would name is a matter of chance).
  ScriptedNode index;
  index.offer(big, "shared.bin", ports[0]);
  index.offer(big, "shared.bin", ports[2]);
  fs::create_directories(dir / "b");
  {
    std::ofstream list(dir / "b" / "download.stt", std::ios::binary);
    list << "Download Items:\r\n\tItem:\r\n\t\thash = " << hash << "\r\n\t\tsize = " << big.size()
         << "\r\n\t\tname = shared.bin\r\n";
  }
  Node b(dir.path(), "b", ports[1], {index.port()});
  EXPECT_TRUE(b.downloaded("shared.bin", big, 90s)) << b.process().output();
  const long fromA = a.referred(hash), fromC = c.referred(hash);
  EXPECT_GT(fromA, 0) << "blocks served by A";
  EXPECT_GT(fromC, 0) << "blocks served by C";
  EXPECT_EQ(fromA + fromC, 48) << "each block from one of them";
  b.stop();
  a.stop();
  c.stop();
}

TEST(ShareProcessTest, ADownloadStoppedHalfWayResumesWithoutFetchingABlockTwice) {
  test::TempDir dir;
  auto ports = test::freePorts(2);
  const auto big = test::randomBytes(24 * 1024 * 1024, 4);
  const std::string hash = hashOf(big);
  const long blocks = static_cast<long>(big.size() / 65536);
  Node b(dir.path(), "b", ports[1]);
  Node a(dir.path(), "a", ports[0], {ports[1]});
  a.share("large.bin", big);
  ASSERT_TRUE(a.encoded(1));
  a.stop();
  a.start();

  ASSERT_TRUE(b.findKey(hash));
  b.process().send("download " + hash);
  // Stopped once some blocks, but not all, are in.
  ASSERT_TRUE(b.waitFor(
      "downloads", "download", "downloads",
      [&](const std::string& out) {
        size_t at = out.find(hash);
        if (at == std::string::npos) return false;
        // hash, name, size, done, then the blocks received and the file's
        std::istringstream row(out.substr(at, out.find('\n', at) - at));
        std::string field;
        for (int i = 0; i < 5; ++i) std::getline(row, field, '\t');
        long present = std::stol(field);
        return present > 0 && present < blocks;
      },
      60s));
  b.stop(SIGTERM);
  EXPECT_NE(NodeProcess::readText(b.folder() / "download.stt").find(hash), std::string::npos);
  EXPECT_FALSE(fs::exists(b.folder() / "down" / "large.bin"));

  b.start();
  EXPECT_TRUE(b.downloaded("large.bin", big, 120s));
  // Every block received counts once towards the entry: no more than the file has.
  EXPECT_EQ(b.referred(hash), blocks);
  b.stop();
  a.stop();
}

TEST(ShareProcessTest, AHostileNameStaysInsideTheDownloadFolder) {
  test::TempDir dir;
  const auto content = test::randomBytes(100000, 5);
  ScriptedNode hostile(content);
  hostile.offer(content, "../../escape", hostile.port());
  auto ports = test::freePorts(1);
  fs::path root = dir / "deep" / "er";
  Node b(root, "b", ports[0], {hostile.port()});
  ASSERT_TRUE(b.findKey(hashOf(content))) << b.process().output();
  b.process().send("download " + hashOf(content));
  EXPECT_TRUE(b.downloaded("escape", content, 60s)) << b.process().output();
  b.stop();
  for (const fs::path& outside :
       {root / "escape", dir / "deep" / "escape", dir / "escape", b.folder() / "escape"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
}

}  // namespace
}  // namespace mivel
