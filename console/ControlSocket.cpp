/*
 * Implements the control socket. ControlServer listens on a local socket path and keeps its
 * clients in clients_; each client sends one line and gets one answer, whose first line is 0, 1 or
 * the busy status. runControlClient is the other side: it sends one line and prints the answer.
 * The owning loop must call addPollFds, poll, then serve with the same entries (listener first,
 * then the clients in clients_ order) and use nextDeadline as its timeout. Callers over
 * kMaxClients are told the node is busy, and callers running as another user are not kept.
 */
#include "console/ControlSocket.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/LocalSocket.h"
#include "platform/SocketException.h"
#include "runtime/Log.h"

namespace mivel {

namespace {

constexpr int kBacklog = 16;

// The listener at the path. What is there and no socket is neither followed nor replaced: a
// symbolic link to another node's socket would hand this node's commands to that node.
Socket listenAt(const std::string& path) {
  struct stat status{};
  // lstat does not follow a link, so a link or a regular file at the path stops the start with
  // NotASocket; an existing socket goes on to listenLocal.
  if (::lstat(path.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode)) throw NotASocket(path);
  return listenLocal(path, kBacklog);
}

}  // namespace

ControlServer::ControlServer(std::string path, Runner runner)
    : path_(std::move(path)), runner_(std::move(runner)), listener_(listenAt(path_)) {
  // Non-blocking, so accept yields no caller once the backlog is empty, which ends its loop.
  listener_.setBlocking(false);
  struct stat status{};
  // The socket's device and inode are kept so that the destructor removes only this listener's own
  // socket, not one put at the same path later.
  if (::lstat(path_.c_str(), &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
}

ControlServer::~ControlServer() {
  clients_.clear();
  listener_.close();
  struct stat status{};
  if (::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
      status.st_dev == device_ && status.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

size_t ControlServer::clientCount() const {
  // Busy clients, which are only told to try again, do not count against kMaxClients.
  return clients_.size() - busyCount();
}

size_t ControlServer::busyCount() const {
  return static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.busy; }));
}

void ControlServer::addPollFds(std::vector<pollfd>& fds) const {
  // A resting listener keeps its place, ignored by poll.
  fds.push_back(pollfd{listening(monotonicMs()) ? listener_.handle() : -1, POLLIN, 0});
  for (const Client& client : clients_) {
    // A client waits for input until it has an answer, then for room to write; a draining one
    // waits for the peer's end.
    const short wanted = client.answering && !client.draining ? POLLOUT : POLLIN;
    fds.push_back(pollfd{client.socket.handle(), wanted, 0});
  }
}

std::optional<int64_t> ControlServer::nextDeadline() const {
  std::optional<int64_t> next;
  // A resting listener makes its rest's end a deadline, so the loop wakes to poll it again.
  if (restsUntil_ > monotonicMs()) next = restsUntil_;
  for (const Client& client : clients_) {
    if (!next || client.deadline < *next) next = client.deadline;
  }
  return next;
}

void ControlServer::serve(const pollfd* fds, int64_t nowMs) {
  // Clients are served in the order of the descriptors polled; the ones accepted now wait for
  // the next round.
  const size_t polled = clients_.size();
  std::vector<bool> keep(polled, true);
  for (size_t i = 0; i < polled; ++i) {
    Client& client = clients_[i];
    const short events = fds[i + 1].revents;
    if (events != 0) {
      if (client.draining) {
        keep[i] = drain(client);
      } else {
        // While answering, a client is kept as long as its write would block; once all is written,
        // only a busy client is kept, to drain, and any other is dropped.
        keep[i] = client.answering ? writeTo(client) || answered(client) : readFrom(client, nowMs);
      }
    }
    // A client past its deadline is dropped, whatever state it is in.
    if (keep[i] && nowMs >= client.deadline) keep[i] = false;
  }
  size_t index = 0;
  // keep is indexed in the order erase_if visits the elements; the index < polled test leaves any
  // later client in place.
  std::erase_if(clients_, [&](const Client&) {
    bool drop = index < polled && !keep[index];
    ++index;
    return drop;
  });
  // Accepting last keeps new clients out of this round, whose fds do not include them.
  if (fds[0].revents != 0 && listening(nowMs)) accept(nowMs);
}

void ControlServer::accept(int64_t nowMs) {
  for (;;) {
    std::optional<std::pair<Socket, InternetAddress>> caller;
    try {
      caller = listener_.accept();
    } catch (const SocketException& e) {
      // Out of descriptors, most likely. The callers wait in the backlog meanwhile; the listener
      // is not polled again at once, since it stays readable while they wait.
      restsUntil_ = nowMs + kAcceptRestMs;
      // Logged once per run of failures; acceptFailing_ is cleared by the next caller taken from
      // the listener.
      if (!acceptFailing_) taskLog("control socket: " + describeException(e) + "; callers wait");
      acceptFailing_ = true;
      return;
    }
    if (!caller) return;
    acceptFailing_ = false;
    Socket socket = std::move(caller->first);
    try {
      // Only the node's own user drives it.
      if (peerUserId(socket) != ::geteuid()) continue;
    } catch (const SocketException&) {
      continue;
    }
    socket.setBlocking(false);
    Client client{std::move(socket), {}, {}, 0, false, false, false, nowMs + kDeadlineMs};
    // With kMaxClients regular clients, a new caller gets the busy answer instead; once
    // kMaxClients busy ones wait as well, it is not kept at all.
    if (clientCount() >= kMaxClients) {
      // Past as many again, a caller is closed at once.
      if (busyCount() >= kMaxClients) continue;
      client.busy = true;
      client.answering = true;
      client.output =
          std::string(kBusyStatus) + "\nthe node is busy with other clients; try again\n";
      // Kept only while its busy answer is still being written or it drains; if the write failed,
      // it is dropped.
      if (writeTo(client) || answered(client)) clients_.push_back(std::move(client));
      continue;
    }
    clients_.push_back(std::move(client));
  }
}

bool ControlServer::readFrom(Client& client, int64_t nowMs) {
  char buffer[4096];
  ssize_t n = client.socket.receive(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
  if (n < 0) {
    // A read that would block keeps the client; any other error drops it.
    return client.socket.lastError() == EAGAIN || client.socket.lastError() == EWOULDBLOCK;
  }
  if (n == 0) {
    // The client ended its side: what it sent is the line.
    if (client.input.empty()) return false;
    answer(client, client.input, nowMs);
    return writeTo(client);
  }
  client.input.append(buffer, static_cast<size_t>(n));
  size_t end = client.input.find('\n');
  if (end == std::string::npos) {
    // Without a newline, the input waits for more up to kMaxLine bytes; one byte past that, the
    // client is answered with status 1 and is no longer read, since it now waits to write.
    if (client.input.size() <= kMaxLine) return true;
    client.output = "1\nthe line is too long\n";
    client.answering = true;
    client.deadline = nowMs + kDeadlineMs;
    return writeTo(client);
  }
  // Only the first line is answered; anything after the newline is never run as another command.
  std::string line = client.input.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  answer(client, line, nowMs);
  return writeTo(client);
}

void ControlServer::answer(Client& client, const std::string& line, int64_t nowMs) {
  Reply reply;
  try {
    reply = runner_(line);
  } catch (const std::exception& e) {
    reply = {std::string("error: ") + e.what() + "\n", true};
  }
  // The status line comes first, 0 for success and 1 for failure, followed by the command's text.
  client.output = (reply.failed ? "1\n" : "0\n") + reply.text;
  client.answering = true;
  // The command may have taken a while; the answer gets its own time to leave.
  client.deadline = nowMs + kDeadlineMs;
}

bool ControlServer::answered(Client& client) {
  // Only busy clients shut their write side and drain; a regular client's exchange ends when serve
  // drops it.
  if (!client.busy || client.written < client.output.size()) return false;
  client.socket.shutdown(SHUT_WR);
  client.draining = true;
  return true;
}

bool ControlServer::drain(Client& client) {
  char buffer[4096];
  ssize_t n = client.socket.receive(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
  // Keeps draining while the peer sends, and a read that would block keeps the client; the peer's
  // end or an error ends it.
  if (n > 0) return true;
  return n < 0 && (client.socket.lastError() == EAGAIN || client.socket.lastError() == EWOULDBLOCK);
}

bool ControlServer::writeTo(Client& client) {
  // Returns true only when a send would block with bytes left; all bytes written and a failed send
  // both return false.
  while (client.written < client.output.size()) {
    ssize_t n = client.socket.send(reinterpret_cast<const uint8_t*>(client.output.data()) +
                                       client.written,
                                   client.output.size() - client.written);
    if (n < 0) {
      return client.socket.lastError() == EAGAIN || client.socket.lastError() == EWOULDBLOCK;
    }
    client.written += static_cast<size_t>(n);
  }
  return false;
}

void ControlServer::flush(int timeoutMs) {
  // One deadline covers every client: once it passes, clients not yet reached are left unflushed,
  // and a client whose poll times out or fails is skipped.
  const int64_t deadline = monotonicMs() + timeoutMs;
  for (Client& client : clients_) {
    if (!client.answering) continue;
    while (writeTo(client)) {
      const int64_t left = deadline - monotonicMs();
      if (left <= 0) return;
      pollfd fd{client.socket.handle(), POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) break;
    }
  }
}

std::string userName(uid_t uid) {
  // Falls back to the numeric id when the user has no passwd entry, for example id 1001.
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return "id " + std::to_string(uid);
}

std::string otherUsersNode(const std::string& folder, uid_t owner) {
  return "the node in " + folder + " runs as user " + userName(owner) + "; run ctl as that user";
}

int runControlClient(const std::string& path, const std::string& line, std::ostream& out,
                     std::ostream& err, int timeoutMs, const std::string& shownAs) {
  const std::string& shown = shownAs.empty() ? path : shownAs;
  // A node serves its own user only: another user's node would let the caller in (root) or not
  // (the socket's mode) and then end the call, which must not read as "no node".
  struct stat status{};
  // The socket's owner is read before connecting, since a connect to another user's node may
  // succeed or fail by permission.
  const bool othersSocket = ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
                            status.st_uid != ::geteuid();
  auto toldOthers = [&] {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(shown).parent_path();
    if (folder.empty()) folder = std::filesystem::current_path(ec);
    err << otherUsersNode(folder.string(), status.st_uid) << "\n";
    return kOtherUserStatus;
  };
  Socket socket;
  try {
    socket = connectLocal(path);
  } catch (const SocketException& e) {
    // A socket nobody listens on is refused whoever made it: no node runs there.
    if (othersSocket && e.code() != ECONNREFUSED) return toldOthers();
    err << "no node answers at " << shown << " (" << e.what() << ")\n";
    // Exit code 3 covers no node, a timeout and a broken connection.
    return 3;
  }
  if (othersSocket) return toldOthers();
  const std::string request = line + "\n";
  const int64_t deadline = monotonicMs() + timeoutMs;
  size_t sent = 0;
  std::string answer;
  bool receiving = false;
  for (;;) {
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      // Whole seconds by integer division: a timeout of 2500 ms shows as 2 seconds.
      err << "the node did not answer within " << timeoutMs / 1000 << " seconds\n";
      return 3;
    }
    pollfd fd{socket.handle(), static_cast<short>(receiving ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    // A poll timeout loops back to the deadline check, and EINTR retries.
    if (ready <= 0) continue;
    if (!receiving) {
      ssize_t n = socket.send(reinterpret_cast<const uint8_t*>(request.data()) + sent,
                              request.size() - sent);
      if (n < 0) break;
      sent += static_cast<size_t>(n);
      if (sent == request.size()) {
        // Shutting the write side tells the server the request is complete; from here on the
        // socket is only read.
        socket.shutdown(SHUT_WR);
        receiving = true;
      }
      continue;
    }
    char buffer[4096];
    ssize_t n = socket.receive(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      size_t end = answer.find('\n');
      // An answer that ends before its status line is complete counts as a broken connection.
      if (end == std::string::npos) break;
      const std::string status = answer.substr(0, end);
      // The busy answer goes to err with exit code 5, so a caller can tell it from a failed
      // command.
      if (status == ControlServer::kBusyStatus) {
        err << answer.substr(end + 1);
        return 5;
      }
      out << answer.substr(end + 1);
      out.flush();
      // Status 0 gives exit code 0; any other status line gives 1.
      return status == "0" ? 0 : 1;
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  err << "the connection to the node at " << shown << " broke off\n";
  return 3;
}

}  // namespace mivel
