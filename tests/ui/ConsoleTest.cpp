/*
 * Checks how the console handles a line: the first word picks a command, the other words are
 * passed to it, and unknown commands or thrown exceptions are reported without stopping it. It
 * also checks that help lists the added commands and then help and quit, and that the word
 * commands refuse missing words or a missing engine.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "runtime/Environment.h"
#include "ui/Console.h"
#include "ui/ConsoleUserInterfaceTask.h"

namespace mivel {
namespace {

TEST(ConsoleTest, aLineRunsTheCommandItsFirstWordNames) {
  Console console;
  std::vector<Console::Arguments> seen;
  console.add("echo", "echo WORDS           say them",
              [&](const Console::Arguments& args, std::ostream& out) {
                seen.push_back(args);
                out << Console::joined(args) << "\n";
              });
  console.add("fail", "fail                 fail",
              [](const Console::Arguments&, std::ostream&) { throw Exception("no"); });
  std::ostringstream out;
  // Extra spaces and the tab only separate words, so the handler sees {"a", "b"} and prints "a b".
  EXPECT_TRUE(console.execute("  echo  a\tb  ", out));
  EXPECT_TRUE(console.execute("", out));
  EXPECT_TRUE(console.execute("nope", out));
  // The thrown Exception is printed as one error line, and execute still returns true.
  EXPECT_TRUE(console.execute("fail", out));
  EXPECT_EQ(seen, (std::vector<Console::Arguments>{{"a", "b"}}));
  EXPECT_EQ(out.str(), "a b\nunknown command: nope (try help)\nerror: Exception: no\n");

  std::ostringstream help;
  EXPECT_TRUE(console.execute("help", help));
  EXPECT_EQ(help.str(),
            "echo WORDS           say them\n"
            "fail                 fail\n"
            "help                 list the commands\n"
            "quit                 stop the node\n");
  EXPECT_FALSE(console.execute("quit", out));
  // An argument after exit does not matter: the first word alone ends the console.
  EXPECT_FALSE(console.execute("exit now", out));
}

TEST(ConsoleTest, wordCommandsWantWordsAndARunningEngine) {
  Environment environment;
  std::ostringstream out;
  // A bare Environment gives the interface no running engine.
  ConsoleUserInterfaceTask ui(environment, {}, -1, -1, out);
  struct Case {
    const char* line;
    const char* said;
  };
  for (Case c :
       {Case{"search", "usage: search WORDS\n"}, Case{"unsearch", "usage: unsearch WORDS\n"},
        Case{"keys", "usage: keys WORDS\n"}, Case{"search abc", "the engine is not running\n"},
        Case{"unsearch abc", "the engine is not running\n"},
        Case{"keys abc", "the engine is not running\n"}}) {
    std::ostringstream said;
    EXPECT_TRUE(ui.console().execute(c.line, said));
    EXPECT_EQ(said.str(), c.said) << c.line;
  }
}

}  // namespace
}  // namespace mivel
