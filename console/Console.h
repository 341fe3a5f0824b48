#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ui/Requests.h"
#include "ui/TextFormat.h"

namespace mivel {

// A command given the wrong arguments. Like every refused request, its text is shown as it is.
class CommandFailed : public RequestFailed {
 public:
  explicit CommandFailed(std::string message)
      : RequestFailed(RequestError::kBadArgument, std::move(message)) {}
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
  // Runs one line. A handler fails by throwing: a refused request (RequestFailed, CommandFailed)
  // shows its message as it is, any other failure as an error.
  Result execute(const std::string& line, std::ostream& out);

  // Splits a line at blanks; a word written in single quotes keeps its blanks ('' is a quote).
  static Arguments split(const std::string& line);
  // The arguments joined with single blanks.
  static std::string joined(const Arguments& args);

 private:
  struct Command {
    std::string usage;
    std::string details;
    Handler handler;
  };
  std::map<std::string, Command> commands_;
};

}  // namespace mivel
