/*
 * Runs the headless node's interface. It registers the console commands, applies the command-line
 * options to the configuration, and in control runs one poll loop over the event-line
 * subscription, an optional signal descriptor, the queue of calls from other threads, standard
 * input and an optional control socket. Lines from standard input and from the socket both go
 * through runLine, so they share one Console and one quit flag. SIGHUP reloads the settings, or
 * waits until running_ is set, and any other signal ends the loop with its name as the stop
 * reason. A one-second tick reports search hits, and a ten-second timer checks that every task is
 * alive and saves the download list.
 */
#include "ui/ConsoleUserInterfaceTask.h"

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

#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "platform/Clock.h"
#include "platform/Hex.h"
#include "platform/InternetAddress.h"
#include "protocol/CommandCounts.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "runtime/EventLines.h"
#include "search/KeyTable.h"
#include "ui/ControlSocket.h"
#include "ui/DownloadActions.h"
#include "ui/NodeFolder.h"
#include "ui/NodeList.h"
#include "ui/Rows.h"
#include "ui/SettingsChange.h"
#include "ui/SettingsCommands.h"
#include "ui/Signals.h"
#include "ui/StartBanner.h"
#include "ui/TextFormat.h"
#include "ui/TransferCommands.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

// The timer checks the tasks and saves the download list. The tick reports new search hits.
constexpr int64_t kTimerPeriodMs = 10000;
constexpr int64_t kTickPeriodMs = 1000;

// The words a command was given; without any, it fails with its usage.
std::string wordsOf(const Console::Arguments& args, const char* command) {
  // The arguments are joined with single blanks, so "search  red   car" gives "red car". A command
  // with no words fails with its usage line.
  std::string words = Console::joined(args);
  if (words.empty()) throw CommandFailed(std::string("usage: ") + command + " WORDS");
  return words;
}

// A search by hash is "%" and 32 hexadecimal digits; anything else after "%" finds nothing, so
// it is refused as malformed rather than answered with no keys.
void checkHashSearch(const std::string& words) {
  // Returns for any text that does not start with '%' or that hashFromText accepts, so that "%abc"
  // is refused while "abc" passes.
  if (words.empty() || words[0] != '%' || hashFromText(words)) return;
  throw CommandFailed("malformed hash: " + printableText(words) +
                      " (a hash search is % and 32 hexadecimal digits)");
}

}  // namespace

ConsoleUserInterfaceTask::ConsoleUserInterfaceTask(Environment& environment, NodeOptions options,
                                                   int inputFd, int signalFd, std::ostream& out)
    : UserInterfaceTask(environment),
      options_(options),
      inputFd_(inputFd),
      signalFd_(signalFd),
      out_(out),
      // Lines posted while the engine starts (a node list line it cannot read) wait for the loop.
      events_(eventLines().subscribe()) {
  registerCommands();
}

ConsoleUserInterfaceTask::~ConsoleUserInterfaceTask() = default;

void ConsoleUserInterfaceTask::registerCommands() {
  registerTransferCommands(console_, *this);
  registerSettingsCommands(console_, *this);
  console_.add(
      "nodes",
      "nodes                links and known nodes: type, address, speed, rate, age, keywords",
      [this](const Console::Arguments&, std::ostream& out) {
        // Throws CommandFailed while the engine is down. The console reports this as an error line
        // rather than reading tables that are not yet built.
        requireEngine();
        size_t links = 0;
        std::vector<NodeRow> rows = nodeRows(environment());
        out << "type\taddress\tspeed\trate\ttime\tgroup1\tgroup2\tgroup3\n";
        for (const NodeRow& row : rows) {
          // Every row that is not WAIT counts as a link. For example, UP, DOWN and WAIT rows print
          // "2 links, 1 waiting".
          if (row.type != "WAIT") ++links;
          out << nodeRowText(row) << "\n";
        }
        out << countText(links, "link", "links") << ", " << rows.size() - links << " waiting\n";
      },
      "  UP: links this node opened; DOWN: links others opened to it; UL, DL: transfer links in\n"
      "  and out; WAIT: nodes known without a link. Speed and rate are KB/s, time the link's\n"
      "  age (minutes:seconds), then the node's three group keywords.");
  console_.add(
      "self", "self                 this node's node address string, and the address it encodes",
      [this](const Console::Arguments&, std::ostream& out) {
        requireEngine();
        const Configuration& configuration = environment().configuration();
        out << ownAddressString(environment()) << "\t"
            << InternetAddress(configuration.ownAddress(), configuration.listeningPort()).toString()
            << "\n";
      },
      "  Hand the string to others: a line of their Noderef.txt, or their connect command.");
  console_.add(
      "status", "status               counts of known nodes, keys and links",
      [this](const Console::Arguments&, std::ostream& out) {
        requireEngine();
        Environment& env = environment();
        out << "nodes: " << env.nodeTable().count() << "\tkeys: " << env.keyTable().length()
            << "\tupstream: " << env.connectionTableA().count()
            << "\tdownstream: " << env.connectionTableB().count()
            << "\ttransfer in: " << env.connectionTableC().count()
            << "\ttransfer out: " << env.connectionTableD().count() << "\n";
      });
  console_.add(
      "traffic", "traffic              commands sent and received on all links since start",
      [](const Console::Arguments&, std::ostream& out) {
        uint64_t total = 0;
        size_t codes = 0;
        out << "code\tsent\tsent bytes\treceived\treceived bytes\n";
        // Walks all 256 one-byte command codes and skips those never sent or received. The total
        // counts commands sent only.
        for (int code = 0; code < 256; ++code) {
          const auto c = static_cast<uint8_t>(code);
          const uint64_t sent = commandCounts::sent(c);
          const uint64_t received = commandCounts::received(c);
          if (sent == 0 && received == 0) continue;
          out << code << "\t" << sent << "\t" << commandCounts::sentBytes(c) << "\t" << received
              << "\t" << commandCounts::receivedBytes(c) << "\n";
          total += sent;
          ++codes;
        }
        out << countText(codes, "code", "codes") << ", " << countText(total, "command", "commands")
            << "\n";
      },
      "  Bytes are whole frames (length, code and payload, as enciphered on the wire); the\n"
      "  handshake's opening bytes are not counted.");
  console_.add(
      "connect", "connect NODE         link to a node (IP:PORT or a node address string) now",
      [this](const Console::Arguments& args, std::ostream& out) {
        // The argument count is checked before the engine, so a wrong call gets its usage line
        // even when the engine is down.
        if (args.size() != 1) throw CommandFailed("usage: connect IP:PORT (or a node address string)");
        requireEngine();
        InternetAddress address;
        try {
          address = parseNodeAddress(args[0]);
        } catch (const std::exception&) {
          throw CommandFailed("not a node: " + printableText(args[0]) +
                              " (give IP:PORT or a node address string)");
        }
        auto node = std::make_shared<NodeDetails>(address);
        if (node->isSelf(configuration())) throw CommandFailed("that is this node itself");
        // The best score puts it first in the link task's walk over the known nodes.
        node->setScore(255);
        environment().nodeTable().add(node->key(), node);
        // The user asked: a node resting after a refusal is called all the same.
        makeLinkTo(node);
        out << "connecting to " << address.toString() << "\n";
      },
      "  The node joins the known nodes with the best score and the link task tries it at once;\n"
      "  nodes shows the link once it is made.");
  console_.add(
      "search", "search WORDS         search the mesh for WORDS and list the keys known now",
      [this](const Console::Arguments& args, std::ostream& out) {
        // Checks the words and the hash form before the engine, so malformed input is refused the
        // same way whether or not the engine runs.
        std::string words = wordsOf(args, "search");
        checkHashSearch(words);
        requireEngine();
        // The search word is added first, and the listing shows only the keys already known. Later
        // hits come through reportSearchHits on the tick.
        addSearchWord(words);
        printKeys(words, out);
      },
      "  A query goes out every three seconds until unsearch; the first keys found are told\n"
      "  as they arrive (\"found 3 keys for 'WORDS'\"). A name matches when it holds every word;\n"
      "  -word excludes; %HASH (32 hexadecimal digits) searches for one file.");
  console_.add(
      "unsearch", "unsearch WORDS       stop searching the mesh for WORDS",
      [this](const Console::Arguments& args, std::ostream& out) {
        std::string words = wordsOf(args, "unsearch");
        requireEngine();
        // Unsearching words that are not searched for is refused rather than ignored.
        if (!searching(words)) throw CommandFailed("not searching for: " + printableText(words));
        removeSearchWord(words);
        out << "stopped searching: " << printableText(words) << "\n";
      });
  console_.add(
      "searches", "searches             the words searched for now, with their keys",
      [this](const Console::Arguments&, std::ostream& out) {
        requireEngine();
        std::vector<std::string> words = searchWords();
        out << "words\tkeys\n";
        for (const std::string& word : words) {
          out << printableText(word) << "\t" << frontEndKeys(word).rows().size() << "\n";
        }
        out << countText(words.size(), "search", "searches") << "\n";
      });
  console_.add(
      "keys", "keys WORDS           list the known keys matching WORDS (%HASH: by hash)",
      [this](const Console::Arguments& args, std::ostream& out) {
        std::string words = wordsOf(args, "keys");
        checkHashSearch(words);
        requireEngine();
        printKeys(words, out);
      },
      "  Rows: hash, name, size, the node holding the file, blocks it has served. Keys of this\n"
      "  node and of files already downloading are left out.");
}

void ConsoleUserInterfaceTask::requireEngine() {
  // Both the engine object and its initialized environment are needed before a command can touch
  // the tables.
  if (!engineBuilt() || !environment().initialized()) {
    throw CommandFailed("the engine is not running");
  }
}

void ConsoleUserInterfaceTask::printKeys(const std::string& words, std::ostream& out) {
  UIRSearch result = frontEndKeys(words);
  out << "hash\tname\tsize\tholder\tserved\n";
  // Each row prints the hash in hex, the name made printable, the size as text, the holder's
  // endpoint and its served block count.
  for (const auto& row : result.rows()) {
    const NyKeyInformation& key = *row->key();
    out << toHex(key.hash()) << '\t' << printableText(key.name()) << '\t' << sizeText(key.size())
        << '\t' << key.keyEndpoint().toString() << '\t' << key.ref_block() << '\n';
  }
  out << countText(result.rows().size(), "key", "keys") << "\n";
}

void ConsoleUserInterfaceTask::showMessage(const std::string& title, const std::string& text) {
  // The message goes to standard error as well as to the log, so it appears even when event lines
  // are filtered.
  std::cerr << title << ": " << text << std::endl;
  log(title + ": " + text);
}

void ConsoleUserInterfaceTask::configure(Configuration& configuration) {
  // Only options given on the command line override the configuration; the rest keep their values.
  if (options_.address) configuration.setOwnAddress(*options_.address);
  if (options_.bind) configuration.setBindAddress(*options_.bind);
  if (options_.port) configuration.setListeningPort(*options_.port);
  if (options_.http) configuration.setHttp(*options_.http);
}

bool ConsoleUserInterfaceTask::startInterrupted() {
  // Drains the pending signals during start and stops at the first one that ends the node. A
  // SIGHUP here only marks a reload for later, because running_ is still false.
  while (auto signal = takeSignal(signalFd_)) {
    if (onSignal(*signal)) return true;
  }
  return false;
}

bool ConsoleUserInterfaceTask::onSignal(int signal) {
  // Any signal other than SIGHUP stops the node, and its name becomes the stop reason.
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
  ApplyOutcome outcome = mivel::reloadSettings(*this, fixed);
  for (const SettingMessage& message : outcome.messages) {
    std::string text = message.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    postEvent(message.title == "Information" ? text : message.title + ": " + text);
  }
}

bool ConsoleUserInterfaceTask::onTimer() {
  // A stopped task makes the timer fail, and control then ends the loop with the reason "a task
  // ended".
  if (anyTaskStopped()) {
    showMessage("Error", "誰かタスクがいなくなったようです\n終了します");
    return false;
  }
  saveDownloadListOnTimer();
  return true;
}

bool ConsoleUserInterfaceTask::runLine(const std::string& line, std::ostream& out) {
  Console::Result result = console_.execute(line, out);
  // Quitting only sets flags. The poll loop ends at its next check, and readInput stops running
  // further buffered lines.
  if (result == Console::Result::kQuit) {
    out << "stopping\n";
    quit_ = true;
    stopReason_ = "quit";
  }
  // The failure flag is what the control socket sends back with the reply text.
  return result == Console::Result::kFailed;
}

void ConsoleUserInterfaceTask::readInput() {
  char buffer[4096];
  ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
  // Both end of input (0) and a read error end reading. With inputFd_ at -1 the descriptor leaves
  // the poll set, and an unfinished line left in pending_ never runs.
  if (n <= 0) {
    // End of input: the node keeps running until it is told to stop.
    inputFd_ = -1;
    return;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  size_t end;
  // Runs each complete line and keeps the rest for the next read. For example, "status\r\nsea"
  // runs "status", with its '\r' dropped, and leaves "sea" in pending_.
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
    // Detail lines are shown only with the verbose option.
    if (line.detail && !options_.verbose) continue;
    out_ << printableText(line.stamped()) << "\n";
  }
  out_.flush();
}

void ConsoleUserInterfaceTask::openFrontEnd() {
  // Does nothing without the control-socket option, or when the socket is already open.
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
    // Rethrowing makes the start fail after the message is shown.
    throw;
  } catch (const std::exception& e) {
    showMessage("Error", std::string("no control socket: ") + e.what());
    throw;
  }
}

void ConsoleUserInterfaceTask::terminate() {
  UserInterfaceTask::terminate();
  // Event lines posted while stopping are printed after the base class has terminated.
  printEvents();
}

int ConsoleUserInterfaceTask::main() {
  const int result = UserInterfaceTask::main();
  // The stop reason is posted as an event and printed at once, since no poll loop runs any more to
  // print it.
  postEvent("stopped: " + stopReason_);
  printEvents();
  return result;
}

int ConsoleUserInterfaceTask::control() {
  std::error_code ec;
  for (const std::string& line : startBanner(environment(), "mivel-node",
                                             std::filesystem::current_path(ec),
                                             inputFd_ >= 0 && ::isatty(inputFd_) == 1)) {
    out_ << line << "\n";
  }
  out_.flush();
  running_ = true;
  // A SIGHUP that came during start is applied now, once, before the first poll.
  if (reloadPending_) reloadSettings();
  int result = kTerminate;
  int64_t nextTimer = monotonicMs() + kTimerPeriodMs;
  int64_t nextTick = monotonicMs() + kTickPeriodMs;
  while (!quit_) {
    // The descriptor set is rebuilt on every pass, because input can be dropped and the control
    // socket's descriptors change. The recorded indices find each entry's revents after poll.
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

    int64_t wake = std::min(nextTimer, nextTick);
    // A control-socket deadline earlier than the tick or the timer wakes the loop sooner.
    if (control_) wake = std::min(wake, control_->nextDeadline().value_or(wake));
    // A deadline already past gives a wait of 0. For example, with the tick due in 400 ms and the
    // timer in 7000 ms, poll waits at most 400 ms.
    const int64_t wait = std::max<int64_t>(0, wake - monotonicMs());
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    // An interrupted poll just starts the next pass; any other error ends the loop as a failure,
    // with the error text as the reason.
    if (ready < 0 && errno != EINTR) {
      stopReason_ = std::string("poll failed: ") + std::strerror(errno);
      result = kFailure;
      break;
    }
    if (ready < 0) continue;
    if (fds[0].revents != 0) printEvents();
    // One signal is taken per pass, and any others keep the descriptor readable for the next poll.
    if (signalIndex >= 0 && (fds[signalIndex].revents & POLLIN)) {
      auto signal = takeSignal(signalFd_);
      if (signal && onSignal(*signal)) break;
    }
    if (fds[callsIndex].revents & POLLIN) calls().runPending();
    // Any revents, including a hang-up, calls readInput, where read then reports the end of input.
    if (inputIndex >= 0 && fds[inputIndex].revents != 0) readInput();
    // serve runs on every pass, even with nothing ready, so its deadlines are checked against the
    // current time.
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
      // The next timer is counted from after onTimer returns, so a slow save pushes the next one
      // later.
      nextTimer = monotonicMs() + kTimerPeriodMs;
    }
  }
  running_ = false;
  // The socket's pending replies are flushed before it is destroyed, and event lines from the last
  // pass are printed before returning.
  if (control_) control_->flush(1000);
  control_.reset();
  printEvents();
  return result;
}

}  // namespace mivel
