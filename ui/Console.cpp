/*
 * Registers named commands with their usage lines, splits each input line into words, and passes
 * the words after the first to the handler named by the first. A handler's exception becomes an
 * error line, so one failed command does not stop the interpreter.
 */
#include "ui/Console.h"

#include <exception>
#include <sstream>

#include "platform/Exception.h"

namespace mivel {

Console::Console() {
  // commands_ is a std::map, so help prints the usage lines sorted by name. quit is handled inside
  // execute rather than registered, so its line is added last.
  add("help", "help                 list the commands", [this](const Arguments&, std::ostream& out) {
    for (const auto& [name, command] : commands_) out << command.usage << "\n";
    out << "quit                 stop the node\n";
  });
}

void Console::add(const std::string& name, const std::string& usage, Handler handler) {
  commands_[name] = Command{usage, std::move(handler)};
}

Console::Arguments Console::split(const std::string& line) {
  Arguments words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::string Console::joined(const Arguments& args) {
  std::string text;
  for (const std::string& word : args) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

std::string printableText(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL become '?', so that "a\tb\x1b" prints as "a?b?". Bytes from 0x80 up
    // are kept, so UTF-8 text passes through unchanged.
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

bool Console::execute(const std::string& line, std::ostream& out) {
  Arguments words = split(line);
  if (words.empty()) return true;
  // quit and exit reach no handler. false is the caller's signal to stop.
  if (words[0] == "quit" || words[0] == "exit") return false;
  auto it = commands_.find(words[0]);
  if (it == commands_.end()) {
    out << "unknown command: " << words[0] << " (try help)\n";
    return true;
  }
  try {
    it->second.handler(Arguments(words.begin() + 1, words.end()), out);
  } catch (const std::exception& e) {
    out << "error: " << describeException(e) << "\n";
  }
  out.flush();
  return true;
}

}  // namespace mivel
