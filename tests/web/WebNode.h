/*
 * Starts a node process in a folder under the given root, waits until its output announces the web
 * port and a 64-digit hexadecimal token, and then offers an HTTP client that sends that token as a
 * bearer header. The constructor runs start, so the client and token are ready as soon as the
 * object exists. stop sends quit and expects exit code 0; start can run again after it. The
 * readings of memory, descriptors and file limit come from /proc, from the process whose working
 * directory is the folder and whose executable is named mivel-node. That way a launcher such as
 * prlimit, which runs the node, does not hide it, and every reading is 0 once the node has gone.
 */
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/NodeListFile.h"
#include "support/NodeProcess.h"

namespace mivel::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A node with its web server on a free loopback port, and a client that speaks to it. The node
// may run under a launcher (a program that runs the rest of its arguments, as prlimit does).
class WebNode {
 public:
  WebNode(const fs::path& root, const std::string& name, uint16_t port,
          std::vector<uint16_t> peers = {}, std::vector<std::string> launcher = {})
      : folder_(root / name), port_(port), peers_(std::move(peers)), launcher_(std::move(launcher)) {
    fs::create_directories(folder_ / "up");
    start();
  }

  void start() {
    writeNodeList(folder_, peers_);
    fs::remove(folder_ / "console.out");
    std::vector<std::string> args(launcher_.empty() ? launcher_.begin() : launcher_.begin() + 1,
                                  launcher_.end());
    if (!launcher_.empty()) args.push_back(MIVEL_NODE_BINARY);
    for (const std::string& arg : {std::string("--dir"), folder_.string()}) args.push_back(arg);
    for (const char* arg : {"--address", "127.0.0.1", "--port"}) args.push_back(arg);
    for (const std::string& arg : {std::to_string(port_), std::string("--http"), std::string("0")}) {
      args.push_back(arg);
    }
    process_ = std::make_unique<NodeProcess>(
        launcher_.empty() ? std::string(MIVEL_NODE_BINARY) : launcher_.front(), folder_, args);
    // Captures the web port and the token from the announced page address, so the web port is read
    // from the output and not assumed from the arguments.
    const std::regex announced(R"(web page: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    std::string out;
    std::smatch match;
    // Polls the output every 50 ms for up to 60 s. If the line never appears, the ASSERT leaves
    // start at once, with webPort_ still 0 and client_ null.
    ASSERT_TRUE(eventually(
        [&] {
          // out lives outside the lambda because match points into it, and match is still read
          // after the wait.
          out = process_->output();
          return std::regex_search(out, match, announced);
        },
        60s, 50ms))
        << process_->output();
    webPort_ = static_cast<uint16_t>(std::stoi(match[1]));
    token_ = match[2];
    client_ = std::make_unique<httplib::Client>("127.0.0.1", webPort_);
    client_->set_read_timeout(30, 0);
  }

  void stop() {
    // The client is dropped before the process is told to quit, so no kept-alive connection
    // outlasts the node.
    client_.reset();
    process_->send("quit");
    EXPECT_EQ(process_->waitExit(60s), 0) << process_->output();
    process_.reset();
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  httplib::Result get(const std::string& path) { return client_->Get(path.c_str(), auth()); }
  httplib::Result post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), auth(), body, "application/json");
  }
  // The JSON of a call that must succeed.
  json getJson(const std::string& path) {
    auto res = get(path);
    EXPECT_TRUE(res) << path;
    // After a failed call the test is already marked failed, and a null json lets the caller go
    // on.
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    // Throws when the body is not JSON.
    return json::parse(res->body);
  }
  json postJson(const std::string& path, const json& body) {
    auto res = post(path, body.dump());
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }

  // The value of a named setting, as the API shows it.
  json setting(const std::string& name) {
    // The settings come as an array of entries with a name and a value. An unknown name gives null
    // json.
    const json settings = getJson("/api/settings")["settings"];
    for (const json& entry : settings) {
      if (entry["name"] == name) return entry["value"];
    }
    return json();
  }

  // The node's peak of memory (VmHWM) in KiB, and its count of open descriptors; 0 when it runs
  // no more. The node is the process that runs in its folder.
  size_t peakMemoryKb() const {
    std::ifstream status(procDirectory() / "status");
    for (std::string line; std::getline(status, line);) {
      // For example, "VmHWM:     5120 kB" becomes "     5120 kB" after its first 6 characters;
      // stoul skips the blanks and stops at the space, giving 5120.
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }
  size_t openFiles() const {
    std::error_code ec;
    const fs::path fds = procDirectory() / "fd";
    size_t count = 0;
    // Counts the entries of the fd directory. Any error, such as a process that has gone or the
    // missing /proc/none, stops the count, so the result is 0.
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++count;
    }
    return count;
  }

  // The node's soft limit of open files; 0 when it runs no more.
  size_t openFileLimit() const {
    std::ifstream limits(procDirectory() / "limits");
    for (std::string line; std::getline(limits, line);) {
      size_t soft = 0;
      // For example, "Max open files   200   300   files" becomes "   200   300   files" after its
      // first 14 characters, and the stream reads the soft limit 200.
      if (line.rfind("Max open files", 0) == 0 && std::istringstream(line.substr(14)) >> soft) {
        return soft;
      }
    }
    return 0;
  }

  uint16_t webPort() const { return webPort_; }
  httplib::Client& client() { return *client_; }
  NodeProcess& process() { return *process_; }
  const fs::path& folder() const { return folder_; }
  const std::string& token() const { return token_; }

 private:
  // Scans every numeric /proc entry on each call. A process that exits during the scan gives an
  // empty link path through the gone error code, so it cannot match.
  fs::path procDirectory() const {
    std::error_code ec;
    const fs::path folder = fs::canonical(folder_, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      if (fs::read_symlink(entry.path() / "cwd", gone) == folder &&
          fs::read_symlink(entry.path() / "exe", gone).filename() == "mivel-node") {
        return entry.path();
      }
    }
    return "/proc/none";
  }

  fs::path folder_;
  uint16_t port_;
  std::vector<uint16_t> peers_;
  std::vector<std::string> launcher_;
  std::unique_ptr<NodeProcess> process_;
  std::unique_ptr<httplib::Client> client_;
  uint16_t webPort_ = 0;
  std::string token_;
};

}  // namespace mivel::test
