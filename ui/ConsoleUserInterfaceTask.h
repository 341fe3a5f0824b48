#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "ui/Console.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

// What the command line may change for one run.
struct NodeOptions {
  std::optional<uint32_t> address;  // own IPv4 address, host order
  std::optional<uint16_t> port;     // listening port
  std::optional<std::string> http;  // the web server's address for this run (as the setting)
};

// The headless front end: reads commands from a descriptor, runs the 10-second watch over the
// engine, and ends when the user quits or a stop signal arrives on the signal descriptor.
class ConsoleUserInterfaceTask : public UserInterfaceTask {
 public:
  ConsoleUserInterfaceTask(Environment& environment, NodeOptions options, int inputFd,
                           int signalFd, std::ostream& out);

  int control() override;
  Console& console() { return console_; }
  // True while the engine's tables exist; otherwise says so on out.
  bool engineRunning(std::ostream& out);

 protected:
  void showMessage(const std::string& title, const std::string& text) override;
  void configure(Configuration& configuration) override;

 private:
  // The 10-second pass; false when the engine lost a task and the node must end.
  bool onTimer();
  void registerCommands();
  // The keys of the key table matching the words, one tab-separated row each, then a count.
  void printKeys(const std::string& words, std::ostream& out);

  NodeOptions options_;
  int inputFd_;
  int signalFd_;
  std::ostream& out_;
  Console console_;
  std::string pending_;
};

}  // namespace mivel
