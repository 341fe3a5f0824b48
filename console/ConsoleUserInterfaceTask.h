#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "console/Console.h"
#include "ui/NodeOptions.h"
#include "ui/Requests.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

class ControlServer;
class EventSubscription;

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

 protected:
  void showMessage(const std::string& title, const std::string& text) override;
  void configure(Configuration& configuration) override;
  // A stop signal that came during the start ends it.
  bool startInterrupted() override;
  void openFrontEnd() override;

 private:
  // The 10-second pass; false when the engine lost a task and the node must end.
  bool onTimer();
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
  Requests requests_;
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
