#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Socket.h"

namespace mivel {

// Something other than a socket where the control socket belongs (a file, a folder, a symbolic
// link, even one to another node's socket): it is never followed nor removed.
class NotASocket : public Exception {
 public:
  explicit NotASocket(const std::string& path)
      : Exception(path + " is not a socket: remove it") {}
};

// The control socket of a running node: a Unix domain socket in its folder through which
// another process of the same user sends one console line and reads the answer, so that a node
// without a terminal (run by a service manager) can be driven. It is served by the console's own
// loop: commands run exactly as typed ones do, one at a time.
//
// A client sends one line; the node answers with a status line ("0" done, "1" failed, "5" busy:
// try again) and the command's output, then closes. A client that says nothing, or does not read
// its answer, is dropped at its deadline; a few clients at most are served at once, and the next
// few are told the node is busy. While the process has no descriptor to spare, callers wait in
// the backlog and the listener is looked at again a moment later.
class ControlServer {
 public:
  static constexpr const char* kFileName = "mivel.sock";
  static constexpr size_t kMaxClients = 8;
  static constexpr int64_t kDeadlineMs = 5000;
  static constexpr size_t kMaxLine = 65536;
  // How long the listener rests after an accept failed (out of descriptors, most likely).
  static constexpr int64_t kAcceptRestMs = 500;
  static constexpr const char* kBusyStatus = "5";

  struct Reply {
    std::string text;
    bool failed = false;
  };
  using Runner = std::function<Reply(const std::string& line)>;

  // Listens at the path (a stale socket file is replaced); throws NotASocket when something
  // else is there, SocketException when it cannot listen, for example while another node
  // answers there.
  ControlServer(std::string path, Runner runner);
  // Drops every client and removes the socket file, unless it is no longer the one it made.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Appends the descriptors to poll; serve() takes their results in the same order, starting
  // at the first one appended.
  void addPollFds(std::vector<pollfd>& fds) const;
  void serve(const pollfd* fds, int64_t nowMs);
  // When the loop must call serve() again at the latest, for a client's deadline.
  std::optional<int64_t> nextDeadline() const;
  // Gives answers not yet written up to timeoutMs to leave, before the node stops.
  void flush(int timeoutMs);
  // Clients served or waiting for their turn, the ones told "busy" left out.
  size_t clientCount() const;

 private:
  struct Client {
    Socket socket;
    std::string input;
    std::string output;
    size_t written = 0;
    bool answering = false;
    // Turned away: once told, what it sends is read and dropped until it closes, so that it
    // reads the whole answer instead of a reset.
    bool busy = false;
    bool draining = false;
    int64_t deadline = 0;
  };
  void accept(int64_t nowMs);
  bool listening(int64_t nowMs) const { return nowMs >= restsUntil_; }
  size_t busyCount() const;
  bool drain(Client& client);
  // After an answer is out: busy clients drain, the others are done.
  bool answered(Client& client);
  // False when the client is done with (answered or gone).
  bool readFrom(Client& client, int64_t nowMs);
  bool writeTo(Client& client);
  void answer(Client& client, const std::string& line, int64_t nowMs);

  std::string path_;
  Runner runner_;
  Socket listener_;
  // The socket file made, so that the one removed at the end is no other.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int64_t restsUntil_ = 0;
  bool acceptFailing_ = false;
  std::vector<Client> clients_;
};

// Sends one console line to the node listening at the path and prints its answer to out.
// Returns the program's exit status: 0 done, 1 the command failed, 3 no node answered, 4 the
// node runs as another user (it serves its own user only), 5 the node is busy with other clients
// (all said on err, naming the socket as shownAs when given: the path may be relative to a
// folder the user did not name).
inline constexpr int kOtherUserStatus = 4;

// "the node in FOLDER runs as user mivel; run ctl as that user"
std::string otherUsersNode(const std::string& folder, uid_t owner);

int runControlClient(const std::string& path, const std::string& line, std::ostream& out,
                     std::ostream& err, int timeoutMs = 60000, const std::string& shownAs = "");

}  // namespace mivel
