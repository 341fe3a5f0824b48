/*
 * Serves the control socket on a thread of its own while the user-interface task runs its own
 * loop. serve() polls a wake event and the server, and each complete line reaches run(), which
 * hands it to the task's call queue so the Console runs on the task's thread. stop() sets
 * stopping_, wakes the poll and joins the thread before the server is flushed and dropped, after
 * which start can open it again.
 */
#include "console/ControlService.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "console/Commands.h"
#include "platform/Clock.h"
#include "runtime/CallQueue.h"
#include "runtime/Log.h"

namespace mivel {

ControlService::ControlService(Extend extend, std::function<void()> quit)
    : extend_(std::move(extend)), quit_(std::move(quit)) {}

ControlService::~ControlService() {
  stop();
}

void ControlService::start(UserInterfaceTask& ui) {
  // A second start while the server exists does nothing.
  if (server_) return;
  ui_ = &ui;
  // The commands hold on to the request table: made once, for every start.
  if (!requests_) {
    requests_ = std::make_unique<Requests>(ui);
    registerNodeCommands(console_, *requests_);
    if (extend_) extend_(console_);
  }
  server_ = std::make_unique<ControlServer>(ControlServer::kFileName,
                                            [this](const std::string& line) { return run(line); });
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
}

void ControlService::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // The wake event breaks the poll, so the thread sees stopping_ at once rather than at its next
  // deadline.
  wake_.signal();
  thread_.join();
  // Flushed on the calling thread after the join, when serve no longer uses the server.
  server_->flush(1000);
  server_.reset();
}

ControlServer::Reply ControlService::run(const std::string& line) {
  // Stays the timeout text unless the lambda runs on the task's thread or the call throws.
  ControlServer::Reply reply{"error: the window did not take the command in time\n", true};
  try {
    ui_->calls().call(
        [&] {
          std::ostringstream out;
          const Console::Result result = console_.execute(line, out);
          if (result == Console::Result::kQuit) {
            out << "stopping\n";
            if (quit_) quit_();
          }
          reply = {out.str(), result == Console::Result::kFailed};
        },
        kCallTimeoutMs);
  } catch (const std::exception& e) {
    reply = {std::string("error: ") + e.what() + "\n", true};
  }
  return reply;
}

void ControlService::serve() {
  // Nothing may leave the thread: a failure ends the service and is logged.
  try {
    while (!stopping_) {
      std::vector<pollfd> fds{pollfd{wake_.handle(), POLLIN, 0}};
      server_->addPollFds(fds);
      const int64_t now = monotonicMs();
      // With no client deadline the poll still wakes once a second.
      const int64_t wake = server_->nextDeadline().value_or(now + 1000);
      const int ready =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wake - now)));
      if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      if (ready < 0) continue;
      if (fds[0].revents != 0) wake_.drain();
      // Checked again after the wake so that a stop does not serve one more round.
      if (stopping_) break;
      server_->serve(&fds[1], monotonicMs());
    }
  } catch (const std::exception& e) {
    taskLog(std::string("control socket: ") + e.what());
  }
}

}  // namespace mivel
