/*
 * Tests the text console: how Console splits a line into words and hands it to the command its
 * first word names, how failures and help are printed, and how ConsoleUserInterfaceTask checks
 * arguments before it needs the engine. RunningConsoleTest then starts a real node in a temporary
 * folder and talks to it only through the control socket with runControlClient, as a separate ctl
 * process would. Each fixture test waits in the constructor until status answers, and the
 * destructor quits the node if the test did not.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cache/CacheHeaderTable.h"
#include "platform/Exception.h"
#include "platform/Hex.h"
#include "platform/LocalSocket.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/InTempFolder.h"
#include "console/Console.h"
#include "console/ConsoleUserInterfaceTask.h"
#include "console/ControlSocket.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

using Result = Console::Result;

TEST(ConsoleTest, aLineRunsTheCommandItsFirstWordNames) {
  Console console;
  std::vector<Console::Arguments> seen;
  console.add(
      "echo", "echo WORDS           say them",
      [&](const Console::Arguments& args, std::ostream& out) {
        seen.push_back(args);
        // joined puts one space between words, so "a b", "", "it's", "x'y" print as "a b  it's
        // x'y", with the empty word leaving two spaces.
        out << Console::joined(args) << "\n";
      },
      "  Says the words back.");
  console.add("fail", "fail                 fail",
              [](const Console::Arguments&, std::ostream&) { throw Exception("no"); });
  console.add("refuse", "refuse               refuse",
              [](const Console::Arguments&, std::ostream&) { throw CommandFailed("not now"); });
  std::ostringstream out;
  // Spaces and tabs both separate words, and leading and trailing blanks are dropped.
  EXPECT_EQ(console.execute("  echo  a\tb  ", out), Result::kDone);
  // Inside single quotes, a doubled quote stands for one quote, and a quoted empty pair is an
  // empty word; a quote inside an unquoted word is kept as it is.
  EXPECT_EQ(console.execute("echo 'a b' '' 'it''s' x'y", out), Result::kDone);
  // An empty line counts as done, not as a failure.
  EXPECT_EQ(console.execute("", out), Result::kDone);
  EXPECT_EQ(console.execute("nope", out), Result::kFailed);
  EXPECT_EQ(console.execute("fail", out), Result::kFailed);
  // A plain Exception prints with "error:" and its type, while CommandFailed prints only its
  // message; both give kFailed.
  EXPECT_EQ(console.execute("refuse", out), Result::kFailed);
  EXPECT_EQ(seen, (std::vector<Console::Arguments>{{"a", "b"}, {"a b", "", "it's", "x'y"}}));
  EXPECT_EQ(out.str(),
            "a b\na b  it's x'y\nunknown command: nope (try help)\nerror: Exception: no\n"
            "not now\n");
  for (const std::string word : {"plain", "", "a b", "'q", "it's"}) {
    // quotedWord and split round-trip: each word, including quotes and the empty word, comes back
    // unchanged.
    EXPECT_EQ(Console::split("x " + quotedWord(word)), (Console::Arguments{"x", word}));
  }

  std::ostringstream help;
  EXPECT_EQ(console.execute("help", help), Result::kDone);
  // The built-in help is listed between fail and refuse, and "quit, exit" comes last.
  EXPECT_EQ(help.str(),
            "echo WORDS           say them\n"
            "fail                 fail\n"
            "help [COMMAND]       list the commands, or explain one\n"
            "refuse               refuse\n"
            "quit, exit           stop the node\n");
  std::ostringstream one;
  EXPECT_EQ(console.execute("help echo", one), Result::kDone);
  // help COMMAND prints the summary line followed by the long text given to add.
  EXPECT_EQ(one.str(), "echo WORDS           say them\n  Says the words back.\n");
  EXPECT_EQ(console.execute("help nope", one), Result::kFailed);
  EXPECT_EQ(console.execute("quit", out), Result::kQuit);
  // Words after quit or exit are ignored.
  EXPECT_EQ(console.execute("exit now", out), Result::kQuit);
}

TEST(ConsoleTest, commandsSayWhatIsWrongWithTheirArguments) {
  Environment environment;
  std::ostringstream out;
  // The task is built but never started, so no engine runs.
  ConsoleUserInterfaceTask ui(environment, {}, -1, -1, out);
  const std::string hash = "0123456789abcdef0123456789abcdef";
  const std::pair<std::string, std::string> cases[] = {
      {"search", "usage: search WORDS\n"},
      {"unsearch", "usage: unsearch WORDS\n"},
      {"keys", "usage: keys WORDS\n"},
      {"keys %zz", "malformed hash: %zz (a hash search is % and 32 hexadecimal digits)\n"},
      {"search %" + hash + "0", "malformed hash: %" + hash +
                                    "0 (a hash search is % and 32 hexadecimal digits)\n"},
      {"download", "usage: download HASH\n"},
      {"download " + hash + " extra", "download takes one hash; left over: extra\n"},
      {"download 0123", "malformed hash: 0123 (give the file's MD5 as 32 hexadecimal digits)\n"},
      {"purge " + hash + " --yes more", "purge takes one hash; left over: more\n"},
      {"connect", "usage: connect IP:PORT (or a node address string)\n"},
      {"set port", "usage: set NAME VALUE... (config lists the names)\n"},
      {"search abc", "the engine is not running\n"},
      {"keys %" + hash, "the engine is not running\n"},
      {"downloads", "the engine is not running\n"},
  };
  // Arguments are checked before the engine: only well-formed lines reach the "not running"
  // answer.
  for (const auto& [line, said] : cases) {
    std::ostringstream answer;
    EXPECT_EQ(ui.console().execute(line, answer), Result::kFailed) << line;
    EXPECT_EQ(answer.str(), said) << line;
  }
}

// A console node with its engine running in a temporary folder, driven through its control
// socket as `mivel-node ctl` drives it.
class RunningConsoleTest : public ::testing::Test, public test::InTempFolder {
 protected:
  // Members are built in declaration order, so environment and out exist before ui takes them.
  RunningConsoleTest() : ui(environment, options(), -1, -1, out) {
    // A socket file left by a node that crashed is replaced.
    listenLocal(ControlServer::kFileName, 1);
    ui.start();
    // The node counts as started once status answers 0, polled every 100 ms for up to 60 seconds;
    // each test asserts started first.
    started = test::eventually([this] { return ctl("status").status == 0; },
                               std::chrono::seconds(60), std::chrono::milliseconds(100));
  }
  ~RunningConsoleTest() override {
    // A test that already quit leaves the task ended; otherwise quit is sent so that join can
    // return.
    if (ui.state() != Thread::kEnded) ctl("quit");
    ui.join();
  }
  static NodeOptions options() {
    NodeOptions o;
    o.address = test::kLoopback;
    o.port = test::freePort();
    o.controlSocket = true;
    return o;
  }
  struct Answer {
    int status;
    std::string text;
  };
  Answer ctl(const std::string& line) {
    std::ostringstream answer, error;
    // Waits up to 30000 ms for the node's answer.
    int status = runControlClient(ControlServer::kFileName, line, answer, error, 30000);
    // Standard output and error are joined, so says can search either.
    return {status, answer.str() + error.str()};
  }
  bool says(const std::string& line, int status, const std::string& part) {
    Answer answer = ctl(line);
    EXPECT_EQ(answer.status, status) << line << ": " << answer.text;
    EXPECT_NE(answer.text.find(part), std::string::npos) << line << ": " << answer.text;
    // Returns whether the status matched, besides recording the failures.
    return answer.status == status;
  }

  Environment environment;
  std::ostringstream out;
  ConsoleUserInterfaceTask ui;
  bool started = false;
};

TEST_F(RunningConsoleTest, aRunningNodeIsDrivenThroughItsControlSocket) {
  ASSERT_TRUE(started);
  // The socket file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(ControlServer::kFileName).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A client that connects and says nothing holds nobody up, and is dropped at its deadline.
  Socket silent = connectLocal(ControlServer::kFileName);

  says("status", 0, "nodes: 0\tkeys: 0\t");
  says("bogus", 1, "unknown command: bogus (try help)\n");
  EXPECT_EQ(ctl("downloads").text, "hash\tname\tsize\tdone\tblocks\tsources\trate\tleft\tstate\n"
                                   "0 downloads\n");
  says("unsearch abc", 1, "not searching for: abc\n");
  says("search abc", 0, "hash\tname\tsize\tholder\tserved\n0 keys\n");
  EXPECT_EQ(ctl("searches").text, "words\tkeys\nabc\t0\n1 search\n");
  says("unsearch abc", 0, "stopped searching: abc\n");
  EXPECT_EQ(ctl("searches").text, "words\tkeys\n0 searches\n");
  says("help purge", 0, "--yes");
  says("connect 127.0.0.1:0", 1, "not a node: 127.0.0.1:0");

  pollfd fd{silent.handle(), POLLIN, 0};
  // Allows three deadlines for the server to drop the silent client; poll returning 1 means it is
  // readable, and a receive of 0 bytes means the stream has ended.
  ASSERT_EQ(::poll(&fd, 1, 3 * ControlServer::kDeadlineMs), 1);
  uint8_t byte;
  EXPECT_EQ(silent.receive(&byte, 1), 0) << "closed without an answer";

  says("quit", 0, "stopping\n");
  ui.join();
  EXPECT_EQ(ui.result(), 0);
  EXPECT_FALSE(std::filesystem::exists(ControlServer::kFileName)) << "removed at a clean stop";
  // Once the node has stopped, the client reports status 3, the status it gives when no node
  // answers.
  EXPECT_EQ(ctl("status").status, 3);
}

TEST_F(RunningConsoleTest, settingsAreCheckedSavedAndApplied) {
  ASSERT_TRUE(started);
  // A rejected value gives status 1, with the reason followed by the general failure line.
  says("set port 70000", 1, "Error: the port must be a number from 1 to 65535\nError: 設定失敗!!");
  says("set speed CATV", 0, "設定成功");
  says("config", 0, "\nspeed\t50\n");
  says("set down nowhere", 1, "Error: Downloadフォルダが不正です\nError: 設定失敗!!");
  std::filesystem::create_directory("elsewhere");
  says("set down elsewhere", 0,
       "フォルダが変更されました: 変更フォルダは再起動後に有効になります\n設定成功\n");
  // The folder change is saved but shown as pending: down stays in use until the next start.
  says("config", 0, "\ndown\tdown\t(from the next start: elsewhere)\n");
  says("set groups 'a b' '' c", 0, "設定成功");
  // config prints the list in the same quoting that split reads.
  says("config", 0, "\ngroups\t'a b' '' c\n");

  const uint16_t port = test::freePort();
  says("set port " + std::to_string(port), 0, "設定成功");
  // The port change reaches the configuration at once and shows in self.
  EXPECT_EQ(environment.configuration().listeningPort(), port);
  says("self", 0, "\t127.0.0.1:" + std::to_string(port) + "\n");
}

TEST_F(RunningConsoleTest, purgeAsksFirstForTheOnlyCopyOfASharedFile) {
  ASSERT_TRUE(started);
  auto entry = [this](const std::string& name, const std::string& content) {
    CacheHeader header;
    header.hash = md5(content);
    header.size = content.size();
    header.name = name;
    header.completed = 1;
    environment.cacheHeaderTable().insert(header);
    return toHex(header.hash);
  };
  const std::string shared = entry("shared.txt", "only here");
  const std::string downloaded = entry("fetched.txt", "also in down");
  std::filesystem::create_directories("down");
  std::ofstream("down/fetched.txt") << "also in down";

  // The only copy of a shared file is not deleted without --yes; the reply names the command to
  // repeat.
  says("purge " + shared, 1, "purge " + shared + " --yes deletes it for good");
  // A file that also exists in the down folder is purged without asking.
  says("purge " + downloaded, 0, "purge " + downloaded + "\n");
  says("purge " + shared + " --yes", 0, "purge " + shared + "\n");
}

}  // namespace
}  // namespace mivel
