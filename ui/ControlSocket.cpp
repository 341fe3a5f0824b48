/*
 * Serves one-line commands over a local stream socket, and is also the client that sends them. The
 * server runs inside the caller's poll loop: addPollFds appends the listener and then one entry
 * per client, and serve must get that same array back, because it reads fds[0] as the listener and
 * fds[i + 1] as client i. Each client sends one line and gets back "0\n" or "1\n" followed by the
 * runner's text. The client is dropped once that answer is written or its deadline passes.
 * runControlClient sends one line, half-closes the socket, and turns the status line into exit
 * code 0 or 1, or 3 when no answer came.
 */
#include "ui/ControlSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Clock.h"
#include "platform/LocalSocket.h"
#include "platform/SocketException.h"

namespace mivel {

namespace {

// This is how many connections wait for accept before the kernel refuses more.
constexpr int kBacklog = 16;

}  // namespace

ControlServer::ControlServer(std::string path, Runner runner)
    : path_(std::move(path)), runner_(std::move(runner)), listener_(listenLocal(path_, kBacklog)) {
  // The listener does not block, so the loop in accept() drains the waiting queue and stops when
  // it is empty instead of waiting there.
  listener_.setBlocking(false);
}

ControlServer::~ControlServer() {
  // Clients go first and the listener after; the socket file is then unlinked so that a later
  // listen on the same path can bind again.
  clients_.clear();
  listener_.close();
  ::unlink(path_.c_str());
}

void ControlServer::addPollFds(std::vector<pollfd>& fds) const {
  fds.push_back(pollfd{listener_.handle(), POLLIN, 0});
  for (const Client& client : clients_) {
    // A client is only read until its answer is set, and after that only written, so it asks poll
    // for just the one event its state needs.
    const short wanted = client.answering ? POLLOUT : POLLIN;
    fds.push_back(pollfd{client.socket.handle(), wanted, 0});
  }
}

std::optional<int64_t> ControlServer::nextDeadline() const {
  std::optional<int64_t> next;
  for (const Client& client : clients_) {
    // This is the earliest deadline of all clients, or nothing when there are none, so the caller
    // can bound its poll timeout.
    if (!next || client.deadline < *next) next = client.deadline;
  }
  return next;
}

void ControlServer::serve(const pollfd* fds, int64_t nowMs) {
  // Clients are served in the order of the descriptors polled; the ones accepted now wait for
  // the next round.
  const size_t polled = clients_.size();
  // keep is indexed by a client's position at poll time; clients added by accept later in this
  // call are never covered by it.
  std::vector<bool> keep(polled, true);
  for (size_t i = 0; i < polled; ++i) {
    Client& client = clients_[i];
    const short events = fds[i + 1].revents;
    if (events != 0) {
      // readFrom and writeTo return true to keep the client: it is still waiting for more input or
      // for room to send. They return false when the client is done or failed.
      keep[i] = client.answering ? writeTo(client) : readFrom(client, nowMs);
    }
    // The deadline is checked even without events, so a client that stays silent is dropped
    // kDeadlineMs after it was accepted.
    if (keep[i] && nowMs >= client.deadline) keep[i] = false;
  }
  size_t index = 0;
  // erase_if visits the clients in order, so the running index lines up with keep.
  std::erase_if(clients_, [&](const Client&) {
    bool drop = index < polled && !keep[index];
    ++index;
    return drop;
  });
  // Accepting comes after the erase, so new clients cannot shift the positions that keep refers
  // to.
  if (fds[0].revents != 0) accept(nowMs);
}

void ControlServer::accept(int64_t nowMs) {
  for (;;) {
    std::optional<std::pair<Socket, InternetAddress>> caller;
    try {
      caller = listener_.accept();
    } catch (const SocketException&) {
      // An accept error ends this round; the listener stays in the poll set for the next one.
      return;
    }
    if (!caller) return;
    Socket socket = std::move(caller->first);
    try {
      // Only the node's own user drives it.
      if (peerUserId(socket) != ::geteuid()) continue;
    } catch (const SocketException&) {
      continue;
    }
    socket.setBlocking(false);
    Client client{std::move(socket), {}, {}, 0, false, nowMs + kDeadlineMs};
    // Past the limit, the busy reply gets a single send attempt with no waiting, and the caller is
    // then dropped.
    if (clients_.size() >= kMaxClients) {
      client.output = "1\nthe node is busy with other clients; try again\n";
      writeTo(client);
      continue;
    }
    clients_.push_back(std::move(client));
  }
}

bool ControlServer::readFrom(Client& client, int64_t nowMs) {
  char buffer[4096];
  ssize_t n = client.socket.receive(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
  if (n < 0) {
    // Would-block means nothing more has arrived yet, so the client is kept; any other error drops
    // it.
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
    // Without a newline, the client keeps waiting while at most kMaxLine bytes are buffered;
    // beyond that it gets a failure reply.
    if (client.input.size() <= kMaxLine) return true;
    client.output = "1\nthe line is too long\n";
    client.answering = true;
    client.deadline = nowMs + kDeadlineMs;
    return writeTo(client);
  }
  // Only the first line is run; any bytes after its newline are ignored, so there is one command
  // per connection.
  std::string line = client.input.substr(0, end);
  // The trailing carriage return is stripped so that senders ending lines with CRLF run the same
  // command.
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
  // The status line comes first, then the runner's text. For example, a reply of {"ok\n", false}
  // is sent as "0\nok\n".
  client.output = (reply.failed ? "1\n" : "0\n") + reply.text;
  client.answering = true;
  // The command may have taken a while; the answer gets its own time to leave.
  client.deadline = nowMs + kDeadlineMs;
}

bool ControlServer::writeTo(Client& client) {
  // Sending resumes from the written offset, so a partial send carries on at the next POLLOUT.
  while (client.written < client.output.size()) {
    ssize_t n = client.socket.send(reinterpret_cast<const uint8_t*>(client.output.data()) +
                                       client.written,
                                   client.output.size() - client.written);
    if (n < 0) {
      return client.socket.lastError() == EAGAIN || client.socket.lastError() == EWOULDBLOCK;
    }
    client.written += static_cast<size_t>(n);
  }
  // Once everything is written the result is false: the client is finished and gets dropped.
  return false;
}

// flush pushes out pending answers within one shared time budget; a poll timeout or error moves on
// to the next client.
void ControlServer::flush(int timeoutMs) {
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

int runControlClient(const std::string& path, const std::string& line, std::ostream& out,
                     std::ostream& err, int timeoutMs, const std::string& shownAs) {
  const std::string& shown = shownAs.empty() ? path : shownAs;
  Socket socket;
  try {
    socket = connectLocal(path);
  } catch (const SocketException& e) {
    err << "no node answers at " << shown << " (" << e.what() << ")\n";
    // Exit codes are 3 for a transport failure, 1 for a failed command and 0 for success.
    return 3;
  }
  const std::string request = line + "\n";
  const int64_t deadline = monotonicMs() + timeoutMs;
  size_t sent = 0;
  std::string answer;
  bool receiving = false;
  for (;;) {
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      // The message rounds down to whole seconds, so a timeout of 2500 ms prints 2.
      err << "the node did not answer within " << timeoutMs / 1000 << " seconds\n";
      return 3;
    }
    pollfd fd{socket.handle(), static_cast<short>(receiving ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left));
    // EINTR retries with whatever time is left.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (!receiving) {
      ssize_t n = socket.send(reinterpret_cast<const uint8_t*>(request.data()) + sent,
                              request.size() - sent);
      if (n < 0) break;
      sent += static_cast<size_t>(n);
      if (sent == request.size()) {
        // The half-close marks the request as complete; the server also treats end-of-stream as
        // the end of the line.
        socket.shutdown(SHUT_WR);
        receiving = true;
      }
      continue;
    }
    char buffer[4096];
    ssize_t n = socket.receive(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      // The answer is read until the server closes; its first line is the status.
      size_t end = answer.find('\n');
      if (end == std::string::npos) break;
      out << answer.substr(end + 1);
      out.flush();
      // Only a status of exactly "0" gives exit code 0. For example, "1\nthe line is too long\n"
      // prints "the line is too long" and returns 1.
      return answer.compare(0, end, "0") == 0 ? 0 : 1;
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  err << "the connection to the node at " << shown << " broke off\n";
  return 3;
}

}  // namespace mivel
