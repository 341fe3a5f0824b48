#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
#include "values/Configuration.h"

// Process tests of nodes that share files: mivel-node processes (MIVEL_NODE_BINARY) driven
// through their consoles, and a node written with the wire codecs alone that says what a test
// wants it to say.
namespace mivel::test {

using namespace std::chrono_literals;

inline std::string hashOf(const std::vector<uint8_t>& content) {
  return toHex(md5(content));
}

// One node of a test mesh, in its own folder under `root`, introduced to the given ports.
class Node {
 public:
  Node(const std::filesystem::path& root, const std::string& name, uint16_t port,
       std::vector<uint16_t> peers = {})
      : folder_(root / name), port_(port), peers_(std::move(peers)) {
    std::filesystem::create_directories(folder_ / "up");
    start();
  }

  void start() {
    writeNodeList(folder_, peers_);
    // The console output of an earlier run must not be taken for this one's.
    std::filesystem::remove(folder_ / "console.out");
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
  // Ends the node as a crash or kill -9 would, with no chance to save anything.
  void kill() {
    process_->signal(SIGKILL);
    process_->waitExit(60s);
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
    return ask(command, [&](const std::string& out) { return listed(out, one, many); });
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
    return eventually(condition, timeout, 300ms);
  }
  // Waits until the node has printed the text (an event line, say).
  bool printed(const std::string& text, std::chrono::seconds timeout) {
    return waitUntil([&] { return process_->output().find(text) != std::string::npos; }, timeout);
  }

  void share(const std::string& name, const std::vector<uint8_t>& content) {
    writeFile((folder_ / "up" / name).string(), content);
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
          return complete >= entries && std::filesystem::is_empty(folder_ / "up");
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
    const std::string path = (folder_ / "down" / name).string();
    return eventually(
        [&] { return std::filesystem::exists(path) && readFile(path) == content; }, timeout, 200ms);
  }
  // The referred count the cache page shows for an entry.
  long referred(const std::string& hash) {
    const std::vector<std::string> row = rowOf(ask("cache", "entry", "entries"), hash);
    return row.empty() ? -1 : std::stol(row.back());
  }

  NodeProcess& process() { return *process_; }
  const std::filesystem::path& folder() const { return folder_; }
  uint16_t port() const { return port_; }

 private:
  std::filesystem::path folder_;
  uint16_t port_;
  std::vector<uint16_t> peers_;
  std::unique_ptr<NodeProcess> process_;
  std::set<std::string> searched_;
};

// A node written with the wire codecs alone: it answers every search with the keys it is given,
// and serves the blocks of one file to whoever asks. Given a digest, it serves the content under
// that digest instead of its own, each block sealed so that it passes its block check: a liar
// that only the whole file's MD5 can catch.
class ScriptedNode {
 public:
  explicit ScriptedNode(std::vector<uint8_t> content = {}, std::vector<uint8_t> servedAs = {})
      : content_(std::move(content)),
        digest_(servedAs.empty() ? md5(content_) : std::move(servedAs)) {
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
    key.setKey_address(kLoopback);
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
  // File requests received so far.
  int fileRequests() const { return fileRequests_; }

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
      configuration.setOwnAddress(kLoopback);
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
          ++fileRequests_;
          for (uint32_t n = request.firstBlock(); n < request.firstBlock() + request.blockCount();
               ++n) {
            if (uint64_t{n} * kBlockSize >= content_.size()) break;
            std::vector<uint8_t> bytes = blockOf(content_, n);
            NyFileResponse response;
            response.setTaskId(request.taskId());
            response.setBlockNo(n);
            response.setBlockHash(sealBlock(n, digest_, bytes));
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
  std::vector<uint8_t> digest_;
  std::atomic<int> fileRequests_ = 0;
  std::mutex mutex_;
  std::vector<NyKeyInformation> keys_;
  NyConnection listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::vector<std::thread> links_;
};

}  // namespace mivel::test
