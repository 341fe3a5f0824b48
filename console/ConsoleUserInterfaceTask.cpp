/*
 * Runs the headless node's front end on one thread. control() polls the event subscription, the
 * signal descriptor, the call queue, the input descriptor and the control socket, and hands each
 * ready one to its handler until quit_ is set, a stop signal comes, poll fails or the 10-second
 * check fails. Lines from the input and from the socket both go through runLine into the same
 * Console, so quit from either ends the loop. stopReason_ is set wherever the node ends and main
 * posts it as the last event line; a SIGHUP during the start waits in reloadPending_ until
 * control() sets running_.
 */
#include "console/ConsoleUserInterfaceTask.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include "console/Commands.h"
#include "console/ControlSocket.h"
#include "console/StartBanner.h"
#include "platform/Clock.h"
#include "runtime/EventLines.h"
#include "ui/SettingsChange.h"
#include "ui/Signals.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

constexpr int64_t kTimerPeriodMs = 10000;
constexpr int64_t kTickPeriodMs = 1000;

}  // namespace

ConsoleUserInterfaceTask::ConsoleUserInterfaceTask(Environment& environment, NodeOptions options,
                                                   int inputFd, int signalFd, std::ostream& out)
    : UserInterfaceTask(environment),
      options_(options),
      inputFd_(inputFd),
      signalFd_(signalFd),
      out_(out),
      requests_(*this),
      // Lines posted while the engine starts (a node list line it cannot read) wait for the loop.
      events_(eventLines().subscribe()) {
  registerNodeCommands(console_, requests_);
}

ConsoleUserInterfaceTask::~ConsoleUserInterfaceTask() = default;

void ConsoleUserInterfaceTask::showMessage(const std::string& title, const std::string& text) {
  // Goes to standard error and to the log, not to out_, where command output and event lines are
  // printed.
  std::cerr << title << ": " << text << std::endl;
  log(title + ": " + text);
}

void ConsoleUserInterfaceTask::configure(Configuration& configuration) {
  if (options_.address) configuration.setOwnAddress(*options_.address);
  if (options_.bind) configuration.setBindAddress(*options_.bind);
  if (options_.port) configuration.setListeningPort(*options_.port);
  if (options_.http) configuration.setHttp(*options_.http);
}

bool ConsoleUserInterfaceTask::startInterrupted() {
  // Takes every signal already queued; the first that is not SIGHUP ends the start, while a SIGHUP
  // only marks a reload for later.
  while (auto signal = takeSignal(signalFd_)) {
    if (onSignal(*signal)) return true;
  }
  return false;
}

bool ConsoleUserInterfaceTask::onSignal(int signal) {
  // Any signal other than SIGHUP stops the node, with the signal's name as the stop reason.
  if (signal != SIGHUP) {
    stopReason_ = signalName(signal);
    return true;
  }
  if (running_) {
    reloadSettings();
  } else {
    reloadPending_ = true;  // a start in progress is not disturbed: read once the loop runs
  }
  return false;
}

void ConsoleUserInterfaceTask::reloadSettings() {
  reloadPending_ = false;
  // The values given on the command line hold for this run, as at the start.
  std::set<std::string> fixed;
  if (options_.port) fixed.insert("port");
  if (options_.bind) fixed.insert("bind");
  if (options_.http) fixed.insert("http");
  // port, bind and http given on the command line are passed as fixed names, so the reload keeps
  // them for this run.
  ApplyOutcome outcome = mivel::reloadSettings(*this, fixed);
  // Each outcome message becomes an event line, which the loop prints in its next round.
  for (const SettingMessage& message : outcome.messages) postEvent(settingMessageText(message));
}

bool ConsoleUserInterfaceTask::onTimer() {
  // A stopped engine task ends the node: the message is shown, and false makes control() leave its
  // loop with kFailure.
  if (anyTaskStopped()) {
    showMessage("Error", "誰かタスクがいなくなったようです\n終了します");
    return false;
  }
  saveDownloadListOnTimer();
  return true;
}

bool ConsoleUserInterfaceTask::runLine(const std::string& line, std::ostream& out) {
  Console::Result result = console_.execute(line, out);
  if (result == Console::Result::kQuit) {
    out << "stopping\n";
    quit_ = true;
    stopReason_ = "quit";
  }
  // quit yields kQuit, not kFailed, so it counts as success; a socket client gets the stopping
  // line as its answer.
  return result == Console::Result::kFailed;
}

void ConsoleUserInterfaceTask::readInput() {
  char buffer[4096];
  ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
  // Zero and an error both count as end of input; with inputFd_ at -1 the descriptor leaves the
  // poll set from the next round on.
  if (n <= 0) {
    // End of input: the node keeps running until it is told to stop.
    inputFd_ = -1;
    return;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  size_t end;
  // Only whole lines run, and a partial line waits in pending_ for the next read; after quit the
  // lines left are not run. For input a, CR, LF, b, the line a runs and b waits.
  while (!quit_ && (end = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    runLine(line, out_);
    out_.flush();
  }
}

void ConsoleUserInterfaceTask::printEvents() {
  for (const EventLine& line : events_->take()) {
    // Lines marked as detail are shown only with the verbose option.
    if (line.detail && !options_.verbose) continue;
    out_ << printableText(line.stamped()) << "\n";
  }
  out_.flush();
}

void ConsoleUserInterfaceTask::openFrontEnd() {
  // Opens only when the controlSocket option is set, and only once.
  if (!options_.controlSocket || control_) return;
  // A node driven only through its socket would run out of reach without it: no start.
  try {
    control_ = std::make_unique<ControlServer>(
        ControlServer::kFileName, [this](const std::string& line) {
          std::ostringstream answer;
          const bool failed = runLine(line, answer);
          return ControlServer::Reply{answer.str(), failed};
        });
  } catch (const NotASocket& e) {
    showMessage("Error", e.what());
    throw;
  } catch (const std::exception& e) {
    showMessage("Error", std::string("no control socket: ") + e.what());
    throw;
  }
}

void ConsoleUserInterfaceTask::terminate() {
  UserInterfaceTask::terminate();
  printEvents();
}

int ConsoleUserInterfaceTask::main() {
  const int result = UserInterfaceTask::main();
  // Posted after the base main returns, so this line comes last; stopReason_ keeps its default
  // unless a signal, a quit or the loop set it.
  postEvent("stopped: " + stopReason_);
  printEvents();
  return result;
}

int ConsoleUserInterfaceTask::control() {
  std::error_code ec;
  // The banner is told whether the input is a terminal; a closed input at -1 counts as none.
  for (const std::string& line : startBanner(environment(), "mivel-node",
                                             std::filesystem::current_path(ec),
                                             inputFd_ >= 0 && ::isatty(inputFd_) == 1)) {
    out_ << line << "\n";
  }
  out_.flush();
  running_ = true;
  // A SIGHUP that came during the start is applied now that the engine runs.
  if (reloadPending_) reloadSettings();
  int result = kTerminate;
  int64_t nextTimer = monotonicMs() + kTimerPeriodMs;
  int64_t nextTick = monotonicMs() + kTickPeriodMs;
  while (!quit_) {
    // The set is rebuilt each round because the input can close and control clients come and go;
    // an absent optional entry keeps its index at -1.
    std::vector<pollfd> fds;
    fds.push_back(pollfd{events_->descriptor(), POLLIN, 0});
    const int signalIndex = signalFd_ >= 0 ? static_cast<int>(fds.size()) : -1;
    if (signalFd_ >= 0) fds.push_back(pollfd{signalFd_, POLLIN, 0});
    const size_t callsIndex = fds.size();
    fds.push_back(pollfd{calls().descriptor(), POLLIN, 0});
    const int inputIndex = inputFd_ >= 0 ? static_cast<int>(fds.size()) : -1;
    if (inputFd_ >= 0) fds.push_back(pollfd{inputFd_, POLLIN, 0});
    const size_t controlIndex = fds.size();
    if (control_) control_->addPollFds(fds);

    // poll sleeps until the nearest of the timer, the tick and the control server's deadline: with
    // the tick 300 ms away and a client deadline 100 ms away, it waits 100 ms.
    int64_t wake = std::min(nextTimer, nextTick);
    if (control_) wake = std::min(wake, control_->nextDeadline().value_or(wake));
    const int64_t wait = std::max<int64_t>(0, wake - monotonicMs());
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    // EINTR only restarts the round; any other poll failure ends the node with kFailure.
    if (ready < 0 && errno != EINTR) {
      stopReason_ = std::string("poll failed: ") + std::strerror(errno);
      result = kFailure;
      break;
    }
    if (ready < 0) continue;
    if (fds[0].revents != 0) printEvents();
    if (signalIndex >= 0 && (fds[signalIndex].revents & POLLIN)) {
      auto signal = takeSignal(signalFd_);
      // One signal is taken per round.
      if (signal && onSignal(*signal)) break;
    }
    if (fds[callsIndex].revents & POLLIN) calls().runPending();
    if (inputIndex >= 0 && fds[inputIndex].revents != 0) readInput();
    // Called even when none of its entries is ready, so that client deadlines are checked; the
    // server reads its entries starting at controlIndex.
    if (control_) control_->serve(&fds[controlIndex], monotonicMs());
    const int64_t now = monotonicMs();
    if (now >= nextTick) {
      reportSearchHits();
      nextTick = now + kTickPeriodMs;
    }
    if (now >= nextTimer) {
      if (!onTimer()) {
        stopReason_ = "a task ended";
        result = kFailure;
        break;
      }
      // Counted from after onTimer returns, so a slow pass does not make the next one due at once.
      nextTimer = monotonicMs() + kTimerPeriodMs;
    }
  }
  running_ = false;
  // Answers still pending, such as the stopping line of a quit sent over the socket, get up to one
  // second to leave before the socket goes.
  if (control_) control_->flush(1000);
  control_.reset();
  printEvents();
  return result;
}

}  // namespace mivel
