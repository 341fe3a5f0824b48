#include "ui/ConsoleUserInterfaceTask.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "cache/DownloadList.h"
#include "platform/Clock.h"
#include "platform/Hex.h"
#include "platform/InternetAddress.h"
#include "protocol/CommandCounts.h"
#include "runtime/Environment.h"
#include "ui/NodeList.h"
#include "ui/SearchResults.h"
#include "ui/TransferCommands.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

constexpr int64_t kTimerPeriodMs = 10000;

// The words a command was given; without any, its usage is printed instead.
std::optional<std::string> wordsOf(const Console::Arguments& args, const char* command,
                                   std::ostream& out) {
  std::string words = Console::joined(args);
  if (words.empty()) {
    out << "usage: " << command << " WORDS\n";
    return std::nullopt;
  }
  return words;
}

}  // namespace

ConsoleUserInterfaceTask::ConsoleUserInterfaceTask(Environment& environment, NodeOptions options,
                                                   int inputFd, int signalFd, std::ostream& out)
    : UserInterfaceTask(environment),
      options_(options),
      inputFd_(inputFd),
      signalFd_(signalFd),
      out_(out) {
  registerCommands();
}

void ConsoleUserInterfaceTask::registerCommands() {
  registerTransferCommands(console_, *this);
  console_.add(
      "nodes",
      "nodes                links and known nodes: type, address, speed, rate, age, keywords",
      [this](const Console::Arguments&, std::ostream& out) {
        if (!engineRunning(out)) return;
        size_t links = 0;
        std::vector<std::string> rows = nodeListRows(environment());
        for (const std::string& line : rows) {
          if (line.compare(0, 5, "WAIT\t") != 0) ++links;
          out << line << "\n";
        }
        out << "-- " << links << " links, " << rows.size() - links << " waiting\n";
      });
  console_.add("self", "self                 this node's node address string",
               [this](const Console::Arguments&, std::ostream& out) {
                 if (!engineRunning(out)) return;
                 out << ownAddressString(environment()) << "\n";
               });
  console_.add("status", "status               counts of known nodes, keys and links",
               [this](const Console::Arguments&, std::ostream& out) {
                 if (!engineRunning(out)) return;
                 Environment& env = environment();
                 out << "nodes: " << env.nodeTable().count()
                     << "\tkeys: " << env.keyTable().length()
                     << "\tupstream: " << env.connectionTableA().count()
                     << "\tdownstream: " << env.connectionTableB().count()
                     << "\ttransfer in: " << env.connectionTableC().count()
                     << "\ttransfer out: " << env.connectionTableD().count() << "\n";
               });
  console_.add("traffic", "traffic              commands sent on all links since start, by code",
               [](const Console::Arguments&, std::ostream& out) {
                 uint64_t total = 0;
                 for (int code = 0; code < 256; ++code) {
                   const uint64_t sent = commandCounts::sent(static_cast<uint8_t>(code));
                   if (sent == 0) continue;
                   out << code << "\t" << sent << "\n";
                   total += sent;
                 }
                 out << "-- " << total << " commands\n";
               });
  console_.add("search",
               "search WORDS         search the mesh for WORDS and list the keys known now",
               [this](const Console::Arguments& args, std::ostream& out) {
                 auto words = wordsOf(args, "search", out);
                 if (!words || !engineRunning(out)) return;
                 addSearchWord(*words);
                 printKeys(*words, out);
               });
  console_.add("unsearch", "unsearch WORDS       stop searching the mesh for WORDS",
               [this](const Console::Arguments& args, std::ostream& out) {
                 auto words = wordsOf(args, "unsearch", out);
                 if (!words || !engineRunning(out)) return;
                 removeSearchWord(*words);
                 out << "stopped searching: " << *words << "\n";
               });
  console_.add("keys", "keys WORDS           list the known keys matching WORDS (%HASH: by hash)",
               [this](const Console::Arguments& args, std::ostream& out) {
                 auto words = wordsOf(args, "keys", out);
                 if (!words || !engineRunning(out)) return;
                 printKeys(*words, out);
               });
}

bool ConsoleUserInterfaceTask::engineRunning(std::ostream& out) {
  if (engineBuilt() && environment().initialized()) return true;
  out << "the engine is not running\n";
  return false;
}

void ConsoleUserInterfaceTask::printKeys(const std::string& words, std::ostream& out) {
  // The key table reads "%" and a hash in hexadecimal as a hash lookup itself.
  UIRSearch result = frontEndKeys(words);
  for (const auto& row : result.rows()) {
    const NyKeyInformation& key = *row->key();
    out << toHex(key.hash()) << '\t' << key.size() << '\t' << printableText(key.name()) << '\t'
        << key.keyEndpoint().toString() << '\t' << key.ref_block() << '\n';
  }
  out << result.rows().size() << " keys\n";
}

void ConsoleUserInterfaceTask::showMessage(const std::string& title, const std::string& text) {
  std::cerr << title << ": " << text << std::endl;
  log(title + ": " + text);
}

void ConsoleUserInterfaceTask::configure(Configuration& configuration) {
  if (options_.address) configuration.setOwnAddress(*options_.address);
  if (options_.port) configuration.setListeningPort(*options_.port);
  if (options_.http) configuration.setHttp(*options_.http);
}

bool ConsoleUserInterfaceTask::onTimer() {
  if (anyTaskStopped()) {
    showMessage("Error", "誰かタスクがいなくなったようです\n終了します");
    return false;
  }
  try {
    if (environment().hasDownloadList()) saveDownloadList();
  } catch (const std::exception& e) {
    showMessage("Exception", e.what());
  }
  return true;
}

int ConsoleUserInterfaceTask::control() {
  int64_t nextTimer = monotonicMs() + kTimerPeriodMs;
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    if (signalFd_ >= 0) fds[count++] = pollfd{signalFd_, POLLIN, 0};
    const nfds_t callsIndex = count;
    fds[count++] = pollfd{calls().descriptor(), POLLIN, 0};
    int inputIndex = -1;
    if (inputFd_ >= 0) {
      inputIndex = static_cast<int>(count);
      fds[count++] = pollfd{inputFd_, POLLIN, 0};
    }
    int64_t wait = std::max<int64_t>(0, nextTimer - monotonicMs());
    int ready = ::poll(fds, count, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) return kFailure;
    if (ready > 0 && signalFd_ >= 0 && (fds[0].revents & POLLIN)) return kTerminate;
    if (ready > 0 && (fds[callsIndex].revents & POLLIN)) calls().runPending();
    if (ready > 0 && inputIndex >= 0 && fds[inputIndex].revents != 0) {
      char buffer[4096];
      ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
      if (n <= 0) {
        // End of input: the node keeps running until it is told to stop.
        inputFd_ = -1;
      } else {
        pending_.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
          std::string line = pending_.substr(0, end);
          pending_.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!console_.execute(line, out_)) return kTerminate;
          out_.flush();
        }
      }
    }
    if (monotonicMs() >= nextTimer) {
      if (!onTimer()) return kFailure;
      nextTimer = monotonicMs() + kTimerPeriodMs;
    }
  }
}

}  // namespace mivel
