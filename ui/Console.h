#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "ui/TextFormat.h"

namespace mivel {

// A command that cannot do what it was asked; its text is shown as it is.
class CommandFailed : public Exception {
 public:
  using Exception::Exception;
};

// The headless node's command interpreter: one command per line, the first word names it.
class Console {
 public:
  enum class Result { kDone, kFailed, kQuit };
  using Arguments = std::vector<std::string>;
  using Handler = std::function<void(const Arguments& args, std::ostream& out)>;

  Console();

  // usage: the line `help` lists ("name ARGS   what it does"); details: what `help NAME` adds.
  void add(const std::string& name, const std::string& usage, Handler handler,
           const std::string& details = "");
  // Runs one line. A handler fails by throwing (CommandFailed for a plain message).
  Result execute(const std::string& line, std::ostream& out);

  // Splits a line at blanks; a word written in single quotes keeps its blanks ('' is a quote).
  static Arguments split(const std::string& line);
  // The arguments joined with single blanks.
  static std::string joined(const Arguments& args);
  // A word as split reads it back: quoted when it is empty or holds blanks or starts with a
  // quote.
  static std::string quoted(const std::string& word);

 private:
  struct Command {
    std::string usage;
    std::string details;
    Handler handler;
  };
  std::map<std::string, Command> commands_;
};

}  // namespace mivel
