#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ui/Console.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

class ControlServer;
class EventSubscription;

// What the command line may change for one run.
struct NodeOptions {
  std::optional<uint32_t> address;  // own IPv4 address, host order
  std::optional<uint16_t> port;     // listening port
  std::optional<std::string> http{};  // the web server's address for this run (as the setting)
  bool verbose = false;             // also print the links made and lost
  bool controlSocket = false;       // serve the control socket in the node's folder
  std::optional<uint32_t> bind{};   // the local address to listen on, host order (0: all)
};

// The headless front end: reads commands from a descriptor and from the control socket, prints
// event lines as things happen, runs the 10-second watch over the engine, and ends when the
// user quits or a stop signal arrives on the signal descriptor (SIGINT, SIGTERM; SIGHUP reads
// the settings file again). It says what it is once the engine runs, and why it stopped.
class ConsoleUserInterfaceTask : public UserInterfaceTask {
 public:
  ConsoleUserInterfaceTask(Environment& environment, NodeOptions options, int inputFd,
                           int signalFd, std::ostream& out);
  ~ConsoleUserInterfaceTask() override;

  int control() override;
  // Also prints the event lines of the stop (a list that could not be saved).
  void terminate() override;
  // Ends with a line that says why the node stopped.
  int main() override;
  Console& console() { return console_; }
  // Throws CommandFailed unless the engine's tables exist.
  void requireEngine();

 protected:
  void showMessage(const std::string& title, const std::string& text) override;
  void configure(Configuration& configuration) override;
  // A stop signal that came during the start ends it.
  bool startInterrupted() override;
  void openFrontEnd() override;

 private:
  // The 10-second pass; false when the engine lost a task and the node must end.
  bool onTimer();
  void registerCommands();
  // The keys of the key table matching the words: a header, one row each, then a count.
  void printKeys(const std::string& words, std::ostream& out);
  // Runs one line; true when the command failed.
  bool runLine(const std::string& line, std::ostream& out);
  void readInput();
  void printEvents();
  // A signal from the descriptor: true when it stops the node.
  bool onSignal(int signal);
  // SIGHUP: the settings file again, through the apply of `set`; told as event lines.
  void reloadSettings();

  NodeOptions options_;
  int inputFd_;
  int signalFd_;
  std::ostream& out_;
  Console console_;
  std::string pending_;
  bool quit_ = false;
  bool running_ = false;        // the loop runs (the engine has started)
  bool reloadPending_ = false;  // a SIGHUP came while the engine started
  std::string stopReason_ = "the start failed";
  std::shared_ptr<EventSubscription> events_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace mivel
