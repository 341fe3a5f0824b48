#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace mivel {

// The headless node's command interpreter: one command per line, the first word names it.
class Console {
 public:
  using Arguments = std::vector<std::string>;
  using Handler = std::function<void(const Arguments& args, std::ostream& out)>;

  Console();

  void add(const std::string& name, const std::string& usage, Handler handler);
  // Runs one line; false when it asks the node to stop.
  bool execute(const std::string& line, std::ostream& out);

  // Splits a line at blanks.
  static Arguments split(const std::string& line);
  // The arguments joined with single blanks.
  static std::string joined(const Arguments& args);

 private:
  struct Command {
    std::string usage;
    Handler handler;
  };
  std::map<std::string, Command> commands_;
};

// Names and keywords come from other nodes: control characters (tabs, line breaks, terminal
// escapes) would forge rows or reach the user's terminal, so they are shown as "?".
std::string printableText(std::string text);

}  // namespace mivel
