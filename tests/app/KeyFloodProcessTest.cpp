/*
 * Runs a holder that shares a real file, and a node linked both to it and to a HostilePeer thread
 * on 127.0.0.2. That thread pushes 32,001 made-up keys in 40 query responses, then ten keys
 * carrying the real file's hash with a wrong size. While the flood goes on and after it, the test
 * samples the size `keys` shows for the real hash and requires it to stay the real one. It then
 * prints the node's status and peak memory, and checks that a download by hash delivers the file
 * whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/Connection.h"
#include "protocol/NyConnectionType.h"
#include "search/NyQuery.h"
#include "support/Eventually.h"
#include "support/MeshNode.h"
#include "support/TempDir.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::hashOf;
using test::Node;

constexpr uint32_t kHostileAddress = 0x7F000002;  // 127.0.0.2: this host, told apart from .1

// A peer on 127.0.0.2 that a node links to, and that then sends the node whatever keys the test
// hands it, one query response at a time.
class HostilePeer {
 public:
  HostilePeer() {
    // Each accept gives up after a second, so run() can see stop_ even when no one ever connects.
    listener_.setTimeout(1, 0);
    // Port 0 lets the system pick a free port, which is read back on the next line.
    listener_.listen(0, 4);
    port_ = listener_.localAddress().port();
    thread_ = std::thread([this] { run(); });
  }
  ~HostilePeer() {
    stop_ = true;
    thread_.join();
    // Checked after the join, so the thread's last write to failure_ is seen; any exception in
    // run() fails the test here.
    EXPECT_EQ(failure_, "");
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  uint16_t port() const { return port_; }
  bool linked() const { return linked_; }
  void send(const std::vector<NyKeyInformation>& keys) {
    std::lock_guard lock(mutex_);
    queue_.push_back(keys);
  }
  size_t sent() const { return sent_; }

 private:
  void run() {
    try {
      std::unique_ptr<NyConnection> caller;
      NyProtocolHeader header;
      // Waits for the node's connect, trying again after each one-second timeout until stopped.
      while (!stop_ && !caller) {
        try {
          std::tie(caller, header) = listener_.accept();
        } catch (const ConnectionTimeOut&) {
        }
      }
      // Stopped before anyone connected: ends without a failure.
      if (!caller) return;
      Configuration configuration;
      configuration.setListeningPort(port_);
      configuration.setOwnAddress(kHostileAddress);
      Connection link;
      NyConnectionType type;
      link.answer(header, std::move(caller), configuration, type);
      link.connection().setTimeout(20, 0);
      // Set only once the handshake has been answered, so linked() means the node can receive
      // responses.
      linked_ = true;
      while (!stop_) {
        std::vector<NyKeyInformation> keys;
        {
          std::lock_guard lock(mutex_);
          if (!queue_.empty()) {
            keys = std::move(queue_.front());
            queue_.pop_front();
          }
        }
        // Nothing queued (a queued empty batch is skipped the same way): polls again after 20 ms.
        if (keys.empty()) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        // A response that has come home: the node keeps its keys and routes it no further.
        NyQuery query;
        query.setQr(1);
        query.setKeyword("flood");
        for (const auto& key : keys) query.addKey(key);
        link.connection().sendCommand(query);
        // Counts whole queries; the test waits for 40 flood queries plus 10 fakes.
        ++sent_;
      }
    } catch (const std::exception& e) {
      // Kept for the destructor's check; after any exception the thread sends nothing more.
      failure_ = e.what();
    }
  }

  NyConnection listener_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::deque<std::vector<NyKeyInformation>> queue_;
  std::atomic<bool> linked_ = false;
  std::atomic<size_t> sent_ = 0;
  std::atomic<bool> stop_ = false;
  std::string failure_;
  std::thread thread_;
};

NyKeyInformation floodKey(const std::string& name, uint32_t size, uint16_t holderPort) {
  NyKeyInformation key;
  // The hash comes from the name, so each distinct name gives a distinct key.
  key.setHash(md5(name));
  key.setName(name);
  key.setSize(size);
  key.setKey_address(0x7F000003);  // nothing listens there
  key.setKey_port(holderPort);
  key.setKey_version(5);
  key.setTimer(65535);
  return key;
}

// The highest resident memory of the node running in the folder, in KiB (0 if not found).
long peakKib(const fs::path& folder) {
  // canonical resolves the folder the way /proc/<pid>/cwd links are resolved, so the two compare
  // as paths.
  const fs::path wanted = fs::canonical(folder);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    // Processes whose cwd cannot be read are skipped; the first process found in the folder is
    // taken.
    if (fs::read_symlink(entry.path() / "cwd", error) != wanted || error) continue;
    std::ifstream status(entry.path() / "status");
    // Reads word by word up to the VmHWM field, the process's peak resident size in kB.
    for (std::string field; status >> field;) {
      if (field == "VmHWM:") {
        long kib = 0;
        status >> kib;
        return kib;
      }
    }
  }
  return 0;
}

// The size column of the row of the hash in `keys %HASH`, or "" when it is not shown.
std::string shownSize(Node& node, const std::string& hash) {
  const std::vector<std::string> row = test::rowOf(node.ask("keys %" + hash, "key", "keys"), hash);
  // The third column holds the size.
  return row.size() > 2 ? row[2] : "";
}

TEST(KeyFloodProcessTest, AFloodOfKeysNeitherHidesNorResizesARealFile) {
  constexpr int kQueries = 40;
  constexpr int kKeysPerQuery = 800;  // 32,000 keys in all, past the limit of 30,000
  constexpr int kFakes = 10;
  test::TempDir dir;
  // One port for the holder, one for the node, and one for the flood keys' holder, on which
  // nothing listens.
  const auto ports = test::freePorts(3);
  const auto content = test::randomBytes(150000, 25);
  const std::string hash = hashOf(content);

  Node holder(dir.path(), "holder", ports[0]);
  holder.share("real concert.ogg", content);
  ASSERT_TRUE(holder.encoded(1));
  HostilePeer hostile;
  Node node(dir.path(), "node", ports[1], {ports[0]});
  node.process().send("connect 127.0.0.2:" + std::to_string(hostile.port()));
  ASSERT_TRUE(test::eventually([&] { return hostile.linked(); }, 30s)) << node.process().output();
  ASSERT_TRUE(node.findKey(hash)) << node.process().output();
  const std::string realSize = shownSize(node, hash);
  // 150000 bytes / 1024 = 146.48, shown as 146.5KB.
  ASSERT_EQ(realSize, "146.5KB");

  for (int q = 0; q < kQueries; ++q) {
    std::vector<NyKeyInformation> keys;
    for (int i = 0; i < kKeysPerQuery; ++i) {
      // Names run from flood 0.bin to flood 31999.bin; sizes run from 1000 to 1799 within each
      // batch.
      keys.push_back(floodKey("flood " + std::to_string(q * kKeysPerQuery + i) + ".bin",
                              static_cast<uint32_t>(1000 + i), ports[2]));
    }
    // The last key sent, so finding it by its own word shows the flood got through.
    if (q == kQueries - 1) keys.push_back(floodKey("floodmark.bin", 1, ports[2]));
    hostile.send(keys);
  }
  // Looked at while the flood goes on, until its last key is in.
  const std::string markHash = toHex(md5("floodmark.bin"));
  int samples = 0, shownReal = 0;
  // Looks every 100 ms for up to 120 s, counting the looks that show the real size.
  const bool flooded = test::eventually(
      [&] {
        ++samples;
        shownReal += shownSize(node, hash) == realSize;
        return !test::rowOf(node.ask("keys floodmark", "key", "keys"), markHash).empty();
      },
      120s, 100ms);
  ASSERT_TRUE(flooded) << "the flood never got through: " << hostile.sent() << " queries sent";
  std::cout << "[ figure   ] during the flood the real key was shown in " << shownReal << " of "
            << samples << " looks\n";

  // The real file's hash with another size, again and again.
  auto fake = floodKey("real concert.ogg", 1500000, ports[2]);
  // The same hash as the real file, made from its content, with a size of 1500000.
  fake.setHash(md5(content));
  int fakeLooks = 0, realAfterFake = 0;
  for (int i = 0; i < kFakes; ++i) {
    hostile.send({fake});
    // Each fake gets 200 ms to arrive before the size is looked at.
    std::this_thread::sleep_for(200ms);
    ++fakeLooks;
    realAfterFake += shownSize(node, hash) == realSize;
  }
  std::cout << "[ figure   ] while a wrong size was sent, the real key was shown in "
            << realAfterFake << " of " << fakeLooks << " looks\n";
  // All 50 queries have gone out, so the last fake was sent before the final look.
  EXPECT_TRUE(test::eventually([&] { return hostile.sent() == kQueries + kFakes; }, 30s));
  EXPECT_EQ(shownSize(node, hash), realSize) << "the real key, with its real size";
  EXPECT_EQ(shownReal, samples) << "the real key was hidden during the flood";
  EXPECT_EQ(realAfterFake, fakeLooks) << "a wrong size was shown";

  const std::string status = node.ask("status", "\n");
  std::cout << "[ figure   ] after the flood: " << status.substr(0, status.find('\n'))
            << ", peak memory " << peakKib(node.folder()) / 1024 << " MB\n";

  // A download of what `keys` shows takes the real size, and the file arrives whole.
  node.process().send("download " + hash);
  EXPECT_TRUE(node.downloaded("real concert.ogg", content, 60s)) << node.process().output();
  node.stop();
  holder.stop();
}

}  // namespace
}  // namespace mivel
