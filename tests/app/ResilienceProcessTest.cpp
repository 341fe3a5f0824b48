#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/LocalSocket.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::NodeProcess;

// Nodes driven from outside only, as a service manager runs them, through their control socket.
class ResilienceProcessTest : public ::testing::Test {
 protected:
  struct Answer {
    int status;
    std::string text;
  };
  std::unique_ptr<NodeProcess> ctlProcess(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--dir", folder.string(), "ctl"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<NodeProcess>(MIVEL_NODE_BINARY,
                                         dir / ("ctl" + std::to_string(++clients_)), all);
  }
  Answer ctl(const std::vector<std::string>& args) {
    auto client = ctlProcess(args);
    int status = client->waitExit(60s);
    return {status, client->output()};
  }
  std::unique_ptr<NodeProcess> launch() {
    auto node = std::make_unique<NodeProcess>(
        MIVEL_NODE_BINARY, folder,
        std::vector<std::string>{"--address", "127.0.0.1", "--port", std::to_string(port)});
    node->closeInput();
    return node;
  }
  std::unique_ptr<NodeProcess> start() {
    auto node = launch();
    EXPECT_TRUE(test::eventually([&] { return ctl({"status"}).status == 0; }, 60s, 200ms))
        << node->output();
    return node;
  }
  // The node's process id, which it keeps in its lock file.
  pid_t pidOf() const {
    std::ifstream in(folder / "mivel.lock");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  test::TempDir dir;
  const std::filesystem::path folder = dir / "node";
  uint16_t port = test::freePort();

 private:
  int clients_ = 0;
};

// Takes every descriptor from a running process: its soft limit becomes the lowest number it has
// free, so that it can open nothing more, until restored.
class Starvation {
 public:
  explicit Starvation(pid_t pid) : pid_(pid) {
    std::set<int> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      open.insert(std::stoi(entry.path().filename().string()));
    }
    int lowest = 0;
    while (open.count(lowest) != 0) ++lowest;
    ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    started_ = ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
  }
  ~Starvation() { end(); }
  bool started() const { return started_; }
  void end() {
    if (started_) ::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr);
    started_ = false;
  }

 private:
  pid_t pid_;
  rlimit saved_{};
  bool started_ = false;
};

TEST_F(ResilienceProcessTest, aNodeWhoseStateFilesCannotBeWrittenGoesOnAndSavesAgainOnceItCan) {
  std::unique_ptr<Starvation> starvation;
  struct Case {
    const char* name;
    std::string reason;
    std::function<void()> block;
    std::function<void()> unblock;
    bool withSanitizers;
    bool nodeListBlocked;
  };
  const Case cases[] = {
      // The working files the saves write first cannot be made (folders, not empty: a failed
      // save removes its working file); the node list's stays so.
      {"working files in the way", "Is a directory",
       [&] {
         for (const char* working : {"download.stt.tmp", "Noderef.txt.tmp"}) {
           std::filesystem::create_directories(folder / working / "in the way");
         }
       },
       [&] { std::filesystem::remove_all(folder / "download.stt.tmp"); }, true, true},
      // As under a flood of connections. The sanitizers' own checks open descriptors (a pipe to
      // test memory) and fail without them, so this runs in builds without them only.
      {"no descriptors", "Too many open files",
       [&] {
         starvation = std::make_unique<Starvation>(pidOf());
         EXPECT_TRUE(starvation->started());
       },
       [&] { starvation->end(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (!c.withSanitizers) continue;
#endif
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto node = start();
    c.block();
    const std::string failed = "download list not saved: cannot open download.stt.tmp: " +
                               c.reason + "; tried again every 10 s\n";
    EXPECT_TRUE(test::eventually([&] { return node->output().find(failed) != std::string::npos; },
                                 60s, 100ms))
        << node->output();
    // A caller meanwhile is answered, or waits for its turn; the socket stays.
    auto waiting = ctlProcess({"status"});
    EXPECT_EQ(std::filesystem::status(folder / "mivel.sock").type(),
              std::filesystem::file_type::socket);
    c.unblock();
    EXPECT_EQ(waiting->waitExit(60s), 0) << waiting->output();
    EXPECT_EQ(waiting->output().rfind("nodes: ", 0), 0u) << waiting->output();
    EXPECT_TRUE(test::eventually(
        [&] { return node->output().find("download list saved again\n") != std::string::npos; },
        60s, 100ms))
        << node->output();
    EXPECT_TRUE(std::filesystem::exists(folder / "download.stt"));
    Answer quit = ctl({"quit"});
    EXPECT_EQ(quit.status, 0) << quit.text;
    EXPECT_EQ(node->waitExit(60s), 0) << node->output();
    const std::string out = node->output();
    if (c.nodeListBlocked) {
      // Told after the console's loop has ended, and still printed.
      EXPECT_NE(out.find("node list not saved at stop: cannot open Noderef.txt: " + c.reason),
                std::string::npos)
          << out;
    }
  }
}

TEST_F(ResilienceProcessTest, somethingOtherThanASocketAtTheControlSocketKeepsTheNodeFromStarting) {
  // Another node's socket, which a link planted at the path would hand this node's callers to.
  std::filesystem::create_directories(dir / "other");
  Socket other = listenLocal((dir / "other" / "mivel.sock").string(), 4);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::filesystem::file_type type;
  };
  const Case cases[] = {
      {"a file", [&] { std::ofstream(folder / "mivel.sock") << "notes"; },
       std::filesystem::file_type::regular},
      {"a link to another node's socket",
       [&] {
         std::filesystem::create_symlink(dir / "other" / "mivel.sock", folder / "mivel.sock");
       },
       std::filesystem::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder);
    c.plant();
    auto node = launch();
    EXPECT_EQ(node->waitExit(60s), 1) << node->output();
    EXPECT_NE(node->output().find("Error: mivel.sock is not a socket: remove it\n"),
              std::string::npos)
        << node->output();
    EXPECT_EQ(std::filesystem::symlink_status(folder / "mivel.sock").type(), c.type);
    std::filesystem::remove(folder / "mivel.sock");
  }
  EXPECT_NO_THROW(connectLocal((dir / "other" / "mivel.sock").string()));
}

TEST_F(ResilienceProcessTest, aCallerPastTheClientsServedIsToldTheNodeIsBusyWithStatusFive) {
  auto node = start();
  Answer busy{-1, ""};
  // The idle callers are dropped at their deadline; on a slow machine the ninth may come after
  // that and be served: then the round is tried again.
  EXPECT_TRUE(test::eventually(
      [&] {
        std::vector<Socket> idle;
        for (int i = 0; i < 8; ++i) idle.push_back(connectLocal((folder / "mivel.sock").string()));
        busy = ctl({"status"});
        return busy.status != 0;
      },
      120s, 10ms));
  EXPECT_EQ(busy.status, 5) << busy.text;
  EXPECT_EQ(busy.text, "the node is busy with other clients; try again\n");
  Answer quit = ctl({"quit"});
  EXPECT_EQ(quit.status, 0) << quit.text;
  EXPECT_EQ(node->waitExit(60s), 0) << node->output();
}

}  // namespace
}  // namespace mivel
