/*
 * Holds the console's commands in a name-ordered map and runs one line at a time: split breaks the
 * line into words, and execute picks the command by its first word and turns anything a handler
 * throws into a printed line and a Result. quit and exit are never registered; execute catches
 * them before the lookup, which is why help prints their usage line itself.
 */
#include "console/Console.h"

#include <exception>

#include "values/STTList.h"

namespace mivel {

namespace {

constexpr const char* kQuitUsage = "quit, exit           stop the node";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Console::Console() {
  add(
      "help", "help [COMMAND]       list the commands, or explain one",
      [this](const Arguments& args, std::ostream& out) {
        if (args.empty()) {
          // std::map keeps names in order, so help lists the commands alphabetically; quit has no
          // entry and gets its line after them.
          for (const auto& [name, command] : commands_) out << command.usage << "\n";
          out << kQuitUsage << "\n";
          return;
        }
        if (args[0] == "quit" || args[0] == "exit") {
          out << kQuitUsage << "\n  Stops the node's tasks in order, saves its lists and ends it.\n";
          return;
        }
        auto it = commands_.find(args[0]);
        // CommandFailed is a RequestFailed, so execute prints this text as it is and returns
        // kFailed.
        if (it == commands_.end()) throw CommandFailed("no command is named " + args[0]);
        out << it->second.usage << "\n";
        if (!it->second.details.empty()) out << it->second.details << "\n";
      },
      "  help alone lists every command; help COMMAND shows what one command does.");
}

void Console::add(const std::string& name, const std::string& usage, Handler handler,
                  const std::string& details) {
  commands_[name] = Command{usage, details, std::move(handler)};
}

Console::Arguments Console::split(const std::string& line) {
  Arguments words;
  size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      ++i;
      continue;
    }
    std::string word;
    // A word opening with a quote is read by readQuotedSTTText from i, and the loop relies on that
    // call moving i past the word; for example set name 'a b' gives set, name and a b.
    if (line[i] == '\'') {
      word = readQuotedSTTText(line, i);
    } else {
      while (i < line.size() && !isBlank(line[i])) word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string Console::joined(const Arguments& args) {
  std::string text;
  for (const std::string& word : args) {
    // No blank goes before the first word, and quotes are not restored, so the words a and b c
    // become a b c.
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

Console::Result Console::execute(const std::string& line, std::ostream& out) {
  Arguments words = split(line);
  if (words.empty()) return Result::kDone;
  if (words[0] == "quit" || words[0] == "exit") return Result::kQuit;
  auto it = commands_.find(words[0]);
  Result result = Result::kDone;
  if (it == commands_.end()) {
    out << "unknown command: " << printableText(words[0]) << " (try help)\n";
    result = Result::kFailed;
  } else {
    try {
      it->second.handler(Arguments(words.begin() + 1, words.end()), out);
    } catch (const RequestFailed& e) {
      out << e.what() << "\n";
      result = Result::kFailed;
    } catch (const std::exception& e) {
      out << "error: " << describeException(e) << "\n";
      result = Result::kFailed;
    }
  }
  // Flushed so the answer has left before the caller acts on the result, whichever stream it
  // writes to.
  out.flush();
  return result;
}

}  // namespace mivel
