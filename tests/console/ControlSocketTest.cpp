#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/LocalSocket.h"
#include "platform/SocketException.h"
#include "support/InTempFolder.h"
#include "console/ControlSocket.h"

namespace mivel {
namespace {

ControlServer::Reply echo(const std::string& line) { return {"said " + line + "\n", false}; }

// One turn of a front end's loop over the server: waits up to timeoutMs, serves what is ready.
void serveOnce(ControlServer& server, int timeoutMs) {
  std::vector<pollfd> fds;
  server.addPollFds(fds);
  ::poll(fds.data(), fds.size(), timeoutMs);
  server.serve(fds.data(), monotonicMs());
}

struct Answer {
  int status = -1;
  std::string out;
  std::string err;
};

// `ctl LINE` run on a thread of its own while this thread serves, until it has its answer.
Answer askWhileServing(ControlServer& server, const std::string& line) {
  Answer answer;
  std::atomic<bool> done{false};
  std::thread client([&] {
    std::ostringstream out, err;
    answer.status = runControlClient(ControlServer::kFileName, line, out, err, 30000);
    answer.out = out.str();
    answer.err = err.str();
    done = true;
  });
  const int64_t deadline = monotonicMs() + 30000;
  while (!done && monotonicMs() < deadline) serveOnce(server, 20);
  client.join();
  return answer;
}

class ControlSocketTest : public ::testing::Test, public test::InTempFolder {};

TEST_F(ControlSocketTest, aCallerPastTheClientsServedIsToldTheNodeIsBusyAndTheStatusSaysSo) {
  ControlServer server(ControlServer::kFileName, echo);
  // Clients that connect and say nothing hold every place until their deadline.
  std::vector<Socket> idle;
  for (size_t i = 0; i < ControlServer::kMaxClients; ++i) {
    idle.push_back(connectLocal(ControlServer::kFileName));
  }
  const int64_t deadline = monotonicMs() + 10000;
  while (server.clientCount() < ControlServer::kMaxClients && monotonicMs() < deadline) {
    serveOnce(server, 20);
  }
  ASSERT_EQ(server.clientCount(), ControlServer::kMaxClients);

  Answer busy = askWhileServing(server, "status");
  EXPECT_EQ(busy.status, 5) << busy.err;
  EXPECT_EQ(busy.err, "the node is busy with other clients; try again\n");
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(server.clientCount(), ControlServer::kMaxClients) << "the busy caller took no place";

  idle.pop_back();  // one place comes free
  Answer served = askWhileServing(server, "status");
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "said status\n");
}

TEST_F(ControlSocketTest, somethingOtherThanASocketAtThePathIsNeitherFollowedNorRemoved) {
  // Another node's socket, which a link at the path would hand this node's callers to.
  std::filesystem::create_directory("other");
  ControlServer other("other/mivel.sock", echo);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::filesystem::file_type type;
  };
  const Case cases[] = {
      {"a file", [] { std::ofstream("mivel.sock") << "mine"; },
       std::filesystem::file_type::regular},
      {"a folder", [] { std::filesystem::create_directory("mivel.sock"); },
       std::filesystem::file_type::directory},
      {"a link to another node's socket",
       [] { std::filesystem::create_symlink("other/mivel.sock", "mivel.sock"); },
       std::filesystem::file_type::symlink},
      {"a link to nothing", [] { std::filesystem::create_symlink("nowhere", "mivel.sock"); },
       std::filesystem::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    try {
      ControlServer server(ControlServer::kFileName, echo);
      ADD_FAILURE() << "listened";
    } catch (const NotASocket& e) {
      EXPECT_STREQ(e.what(), "mivel.sock is not a socket: remove it");
    }
    EXPECT_EQ(std::filesystem::symlink_status(ControlServer::kFileName).type(), c.type);
    std::filesystem::remove(ControlServer::kFileName);
  }
  EXPECT_EQ(std::filesystem::status("other/mivel.sock").type(), std::filesystem::file_type::socket);
  EXPECT_NO_THROW(connectLocal("other/mivel.sock"));
}

TEST_F(ControlSocketTest, aStaleSocketIsReplacedAndOnlyTheServersOwnFileIsRemovedAtTheEnd) {
  // Left by a node that crashed: nobody listens on it any more.
  listenLocal(ControlServer::kFileName, 1);
  {
    ControlServer server(ControlServer::kFileName, echo);
    EXPECT_EQ(askWhileServing(server, "hello").out, "said hello\n");
  }
  EXPECT_FALSE(std::filesystem::exists(ControlServer::kFileName));
  {
    ControlServer server(ControlServer::kFileName, echo);
    // Replaced under it by someone else's file.
    std::filesystem::remove(ControlServer::kFileName);
    std::ofstream(ControlServer::kFileName) << "not the server's";
  }
  EXPECT_EQ(std::filesystem::status(ControlServer::kFileName).type(),
            std::filesystem::file_type::regular);
}

TEST_F(ControlSocketTest, aNodeOfAnotherUserIsNamedAsSuchAndAStaleSocketOfOneIsNoNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a socket to another user needs root";
  const uid_t other = 65534;
  const passwd* entry = ::getpwuid(other);
  const std::string name = entry != nullptr ? entry->pw_name : "id 65534";
  {
    ControlServer server(ControlServer::kFileName, echo);
    ASSERT_EQ(::chown(ControlServer::kFileName, other, other), 0);
    Answer answer = askWhileServing(server, "quit");
    EXPECT_EQ(answer.status, 4);
    EXPECT_EQ(answer.err, "the node in " + std::filesystem::current_path().string() +
                              " runs as user " + name + "; run ctl as that user\n");
    EXPECT_EQ(answer.out, "");
  }
  {
    Socket stale = listenLocal(ControlServer::kFileName, 1);
    ASSERT_EQ(::chown(ControlServer::kFileName, other, other), 0);
  }
  std::ostringstream out, err;
  EXPECT_EQ(runControlClient(ControlServer::kFileName, "status", out, err, 5000), 3);
  EXPECT_EQ(err.str().rfind("no node answers at mivel.sock", 0), 0u) << err.str();
}

// The descriptor limit of the process, lowered for a while.
class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  // No descriptor can be opened: the limit is the lowest number free now.
  void exhaust() {
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ControlSocketTest, anAcceptWithoutDescriptorsRestsTheListenerAndTheCallerIsServedLater) {
  ControlServer server(ControlServer::kFileName, echo);
  Answer answer;
  std::atomic<bool> done{false};
  std::thread client([&] {
    std::ostringstream out, err;
    answer.status = runControlClient(ControlServer::kFileName, "status", out, err, 30000);
    answer.out = out.str();
    done = true;
  });
  // The undefined-behaviour checker needs descriptors of its own the first time it meets a
  // type; it meets the accept's failure here first, while there are some.
  describeException(SocketException("accept: Too many open files", EMFILE));
  // Once the caller waits in the backlog, the process runs out of descriptors.
  std::vector<pollfd> fds;
  server.addPollFds(fds);
  ASSERT_EQ(::poll(fds.data(), 1, 10000), 1);
  DescriptorLimit limit;
  limit.exhaust();
  server.serve(fds.data(), monotonicMs());
  fds.clear();
  server.addPollFds(fds);
  const int64_t rested = monotonicMs();
  limit.restore();
  EXPECT_EQ(fds[0].fd, -1) << "a listener that cannot accept is not polled again at once";
  ASSERT_TRUE(server.nextDeadline().has_value()) << "but looked at again soon";
  EXPECT_LE(*server.nextDeadline(), rested + ControlServer::kAcceptRestMs);

  const int64_t deadline = monotonicMs() + 30000;
  while (!done && monotonicMs() < deadline) serveOnce(server, 20);
  client.join();
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.out, "said status\n");
}

}  // namespace
}  // namespace mivel
