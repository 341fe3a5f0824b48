/*
 * Starts the mivel-node executable, and the mivel window when the build defines it, as child
 * processes and checks what they print and the status they exit with. The cases cover command-line
 * options, the default state folder and ctl finding it there, unusable folders, the lines printed
 * at start and stop, a settings reload on SIGHUP, and turning a full task.log into task.log.1.
 * Each test works in its own TempDir, takes a free port for each node, and either waits for the
 * process to exit or sends it console commands and signals through NodeProcess. The helpers above
 * the tests build the node's arguments and match lines in the output.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/NyNodeAddress.h"
#include "runtime/Log.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::Launch;
using test::NodeProcess;

// Ends at the first line break; with none, find returns npos and substr keeps the whole text, so
// "abc" gives "abc" and "ab\ncd" gives "ab".
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whether the output holds a line that starts with the text.
bool hasLineStarting(const std::string& output, const std::string& text) {
  // rfind(text, 0) can only match at position 0, which checks the very first line; any later line
  // must follow a "\n". Callers end text with "\n" when the whole line must match, so "folder:
  // /a\n" does not match "folder: /ab".
  return output.rfind(text, 0) == 0 || output.find("\n" + text) != std::string::npos;
}

// A node of these tests: loopback, a port of its own, and whatever else the case needs.
std::vector<std::string> nodeArgs(uint16_t port, std::vector<std::string> more = {}) {
  // The case's own options go after the address and port.
  std::vector<std::string> args = {"--address", "127.0.0.1", "--port", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The node counts as running once its answer to the console command self holds a line break within
// 60 seconds.
bool runs(NodeProcess& node) {
  return node.ask(
      "self", [](const std::string& out) { return out.find('\n') != std::string::npos; }, 60s);
}

// Every command line is answered at once: a status and, on a refusal, one line that names the
// option. Neither executable starts a node for these.
TEST(StartProcessTest, optionsAreAnsweredAsTheTableSays) {
  // One command line, the exit status it must give, and the first line it must print.
  struct Case {
    const char* binary;
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // of the output, standard output and error together
  };
  // Every refusal line ends with this hint, so each refusal case below appends it.
  const std::string usage = " (mivel-node --help lists the options)";
  // The version cases show that --version is answered even after other options, in both the spaced
  // and the = form. Every refusal exits with status 2.
  std::vector<Case> cases = {
      {MIVEL_NODE_BINARY, {"--version"}, 0, "mivel-node " MIVEL_VERSION},
      {MIVEL_NODE_BINARY, {"--port", "4000", "--version"}, 0, "mivel-node " MIVEL_VERSION},
      {MIVEL_NODE_BINARY, {"--port=4000", "--version"}, 0, "mivel-node " MIVEL_VERSION},
      {MIVEL_NODE_BINARY, {"--bind=127.0.0.1", "--version"}, 0, "mivel-node " MIVEL_VERSION},
      {MIVEL_NODE_BINARY,
       {"--port", "70000"},
       2,
       "mivel-node: --port: 70000 is not a port from 1 to 65535" + usage},
      {MIVEL_NODE_BINARY,
       {"--port=0"},
       2,
       "mivel-node: --port: 0 is not a port from 1 to 65535" + usage},
      {MIVEL_NODE_BINARY,
       {"--address", "192.0.2.256"},
       2,
       "mivel-node: --address: 192.0.2.256 is not an IPv4 address (such as 192.0.2.7)" + usage},
      {MIVEL_NODE_BINARY,
       {"--bind", "node.example"},
       2,
       "mivel-node: --bind: node.example is not an IPv4 address (such as 192.0.2.7)" + usage},
      {MIVEL_NODE_BINARY, {"--port"}, 2, "mivel-node: --port needs a value" + usage},
      {MIVEL_NODE_BINARY, {"--frobnicate"}, 2, "mivel-node: unknown option --frobnicate" + usage},
      {MIVEL_NODE_BINARY, {"stray"}, 2, "mivel-node: unexpected argument stray" + usage},
      {MIVEL_NODE_BINARY, {"ctl"}, 2, "mivel-node: ctl needs a command (try: ctl help)" + usage},
      {MIVEL_NODE_BINARY,
       {"--address-string", "192.0.2.7"},
       2,
       "mivel-node: --address-string: 192.0.2.7 is not IP:PORT (such as 192.0.2.7:3129)" + usage},
      {MIVEL_NODE_BINARY,
       {"--help"},
       0,
       "One node of the mesh, headless: it reads console commands from standard input"},
  };
#ifdef MIVEL_WINDOW_BINARY
  // The window's wording for a missing value and for an unknown option differs from the node's,
  // and the table expects it exactly as printed.
  const std::string windowUsage = " (mivel --help lists the options)";
  const std::vector<Case> window = {
      {MIVEL_WINDOW_BINARY, {"--version"}, 0, "mivel " MIVEL_VERSION},
      {MIVEL_WINDOW_BINARY, {"--port=4000", "--version"}, 0, "mivel " MIVEL_VERSION},
      {MIVEL_WINDOW_BINARY,
       {"--port", "70000"},
       2,
       "mivel: --port: 70000 is not a port from 1 to 65535" + windowUsage},
      {MIVEL_WINDOW_BINARY,
       {"--bind", "node.example"},
       2,
       "mivel: --bind: node.example is not an IPv4 address (such as 192.0.2.7)" + windowUsage},
      {MIVEL_WINDOW_BINARY, {"--port"}, 2, "mivel: Missing value after '--port'." + windowUsage},
      {MIVEL_WINDOW_BINARY, {"--frobnicate"}, 2, "mivel: Unknown option 'frobnicate'." + windowUsage},
      {MIVEL_WINDOW_BINARY, {"stray"}, 2, "mivel: unexpected argument stray" + windowUsage},
      {MIVEL_WINDOW_BINARY,
       {"mivel:?h=0123456789abcdef0123456789abcdef&s=1", "stray"},
       2,
       "mivel: unexpected argument stray" + windowUsage},
      {MIVEL_WINDOW_BINARY,
       {"mivel:?h=0123456789abcdef0123456789abcdef&s=one"},
       2,
       "mivel: the size in the link is not a number: s=one (the file's bytes in decimal digits)" +
           windowUsage},
      {MIVEL_WINDOW_BINARY, {"--help"}, 0, "Usage: mivel [options] [LINK]"},
  };
  // The window cases run in the same loop only when the build defines the window binary.
  cases.insert(cases.end(), window.begin(), window.end());
#endif
  test::TempDir dir;
  int run = 0;
  for (const Case& c : cases) {
    // The trace names the case by binary and arguments, such as "mivel-node --port 70000".
    std::string shown = std::filesystem::path(c.binary).filename().string();
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    // Each case gets a numbered folder, 1, 2 and so on, which is never created.
    const auto folder = dir / std::to_string(++run);
    // With a folder that is never made: none of these lines starts a node.
    NodeProcess process(c.binary, folder, c.args,
                        Launch{false, {{"STATE_DIRECTORY", (folder / "node").string()}}});
    EXPECT_EQ(process.waitExit(30s), c.status);
    const std::string output = process.output();
    EXPECT_EQ(firstLine(output), c.firstLine) << output;
    if (c.status == 2) {
      // A refusal must be exactly its one line followed by a line break, with nothing else on
      // either stream.
      EXPECT_EQ(output, c.firstLine + "\n") << "a refusal is one line";
    }
    // No state folder appeared, so no node was started.
    EXPECT_FALSE(std::filesystem::exists(folder / "node"));
  }
}

// With no --dir: the service manager's folder, else the user's data folder; ctl looks there too.
TEST(StartProcessTest, aNodeGivenNoFolderUsesTheDefaultOneAndCtlFindsIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
    const char* folder;  // where the node runs, under the test's folder
  };
  test::TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string data = (dir / "data").string();
  const std::string state = (dir / "state").string();
  // The cases fix the lookup order: STATE_DIRECTORY beats XDG_DATA_HOME, a relative XDG_DATA_HOME
  // counts for nothing, and HOME/.local/share/mivel comes last.
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", data}, {"STATE_DIRECTORY", {}}}, "data/mivel"},
      {"STATE_DIRECTORY wins",
       {{"XDG_DATA_HOME", data}, {"STATE_DIRECTORY", state}},
       "state"},
      {"HOME alone",
       {{"HOME", home}, {"XDG_DATA_HOME", {}}, {"STATE_DIRECTORY", {}}},
       "home/.local/share/mivel"},
      {"a relative XDG_DATA_HOME is ignored",
       {{"HOME", home}, {"XDG_DATA_HOME", "relative"}, {"STATE_DIRECTORY", {}}},
       "home/.local/share/mivel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / c.folder;
    // The starting folder is named by the case's index, taken as its distance from cases.data(),
    // so the third case starts in started-2. The node must not put its mivel.stt there.
    const auto started = dir / (std::string("started-") + std::to_string(&c - cases.data()));
    NodeProcess node(MIVEL_NODE_BINARY, started, nodeArgs(test::freePort()),
                     Launch{false, c.environment});
    ASSERT_TRUE(runs(node)) << node.output();
    // The trailing "\n" makes the whole folder line match, so a longer path that merely begins the
    // same way fails.
    EXPECT_TRUE(hasLineStarting(node.output(), "folder: " + folder.string() + "\n"))
        << node.output();
    EXPECT_TRUE(std::filesystem::exists(folder / "mivel.stt"));
    EXPECT_FALSE(std::filesystem::exists(started / "mivel.stt")) << "not the folder it started in";

    // ctl gets no --dir and runs in another folder with the same environment, so it has to find
    // the node through the same default folder.
    NodeProcess status(MIVEL_NODE_BINARY, dir / "ctl", {"ctl", "status"},
                       Launch{false, c.environment});
    EXPECT_EQ(status.waitExit(60s), 0) << status.output();
    EXPECT_EQ(status.output().rfind("nodes: ", 0), 0u) << status.output();
    // Stopping through ctl must make the node itself exit with 0.
    NodeProcess quit(MIVEL_NODE_BINARY, dir / "ctl", {"ctl", "quit"}, Launch{false, c.environment});
    EXPECT_EQ(quit.waitExit(60s), 0) << quit.output();
    EXPECT_EQ(node.waitExit(60s), 0) << node.output();
    // The last two cases share home/.local/share/mivel; removing it means the last case's
    // mivel.stt check proves that this start wrote it.
    std::filesystem::remove_all(folder);
  }
}

// A folder the node cannot use is refused before anything starts, in one line on standard error
// with status 2, whoever runs it (root ignores file modes, but not /proc's refusal of new files).
TEST(StartProcessTest, aFolderThatCannotBeMadeOrWrittenIsRefusedInOneLine) {
  struct Case {
    std::string folder;
    std::string says;  // the start of the line
  };
  test::TempDir dir;
  // A plain file: neither it nor a path below it can be used as a folder.
  std::ofstream(dir / "file") << "x";
  std::vector<Case> cases = {
      {(dir / "file").string(), "mivel-node: cannot use folder " + (dir / "file").string() + ": "},
      {(dir / "file" / "below").string(),
       "mivel-node: cannot use folder " + (dir / "file" / "below").string() + ": "},
      {"/proc", "mivel-node: cannot write in folder /proc: "},
  };
  // Mode 0500 leaves the folder readable and enterable but not writable. The case is added only
  // for users other than root.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir / "read-only");
    ::chmod((dir / "read-only").c_str(), 0500);
    cases.push_back({(dir / "read-only").string(),
                     "mivel-node: cannot write in folder " + (dir / "read-only").string() +
                         ": Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    NodeProcess node(MIVEL_NODE_BINARY, dir / "run", nodeArgs(test::freePort(), {"--dir", c.folder}));
    EXPECT_EQ(node.waitExit(30s), 2);
    const std::string output = node.output();
    // Only the start of the line is fixed, because the system's reason follows the ": ". The
    // read-only case also fixes that reason, "Permission denied".
    EXPECT_EQ(output.rfind(c.says, 0), 0u) << output;
    // The only line break must be the last character, so the output is exactly one line.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "one line: " << output;
  }
  // Also without --dir: the default folder is checked the same way.
  NodeProcess node(MIVEL_NODE_BINARY, dir / "run", nodeArgs(test::freePort()),
                   Launch{false, {{"STATE_DIRECTORY", "/proc"}}});
  EXPECT_EQ(node.waitExit(30s), 2);
  EXPECT_EQ(node.output().rfind("mivel-node: cannot write in folder /proc: ", 0), 0u)
      << node.output();
}

// At start the node says what it is and how others reach it; at the end, why it stopped.
TEST(StartProcessTest, theNodeSaysWhatItIsAtStartAndWhyItStops) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // options
    const char* nodeList;            // Noderef.txt, when any
    bool settings;                   // a mivel.stt to read
    std::string listens;             // the address part of "listening on"
    std::vector<std::string> lines;  // lines the start prints, besides the common ones
    // The stop field selects quit when 0 and otherwise the signal to send; stopped is the reason
    // the last line must give.
    int stop;                        // 0: quit
    const char* stopped;
  };
  const std::vector<Case> cases = {
      {"a first start, stopped by SIGTERM",
       {},
       nullptr,
       false,
       "0.0.0.0",
       {"known nodes: none; join the mesh with connect IP:PORT, or IP:PORT lines in Noderef.txt"},
       SIGTERM,
       "stopped: SIGTERM"},
      {"one known node, bound to the loopback, stopped by quit",
       {"--bind", "127.0.0.1"},
       "127.0.0.1:1\n",
       true,
       "127.0.0.1",
       {"known nodes: 1", "folders: download down, upload up, cache cache"},
       0,
       "stopped: quit"},
      {"stopped by SIGINT", {}, nullptr, false, "0.0.0.0", {}, SIGINT, "stopped: SIGINT"},
  };
  test::TempDir dir;
  // Encodes loopback:port as the node's own address, to compare with the "this node:" part of the
  // listening line.
  NyNodeAddress converter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / std::to_string(&c - cases.data());
    std::filesystem::create_directories(folder);
    if (c.nodeList) std::ofstream(folder / "Noderef.txt") << c.nodeList;
    // A saved default Configuration gives the node a settings file to read; only that case expects
    // the folders line.
    if (c.settings) saveSettings(Configuration(), (folder / "mivel.stt").string());
    const uint16_t port = test::freePort();
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    NodeProcess node(MIVEL_NODE_BINARY, folder, nodeArgs(port, c.extra));
    ASSERT_TRUE(runs(node)) << node.output();
    std::vector<std::string> lines = {
        "mivel-node " MIVEL_VERSION " (protocol ",
        "folder: " + folder.string() + "\n",
        "listening on " + c.listens + ":" + std::to_string(port) + "; this node: " +
            converter.encode(InternetAddress(test::kLoopback, port)) + " (" + endpoint + ")\n",
        "warning: 127.0.0.1 is a loopback address: no other host can reach this node",
    };
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    for (const std::string& line : lines) {
      EXPECT_TRUE(hasLineStarting(node.output(), line)) << line << "\n" << node.output();
    }
    // The test feeds the node's input from a pipe, so the interactive hint must not be printed.
    EXPECT_EQ(node.output().find("type help"), std::string::npos) << "its input is no terminal";
    if (c.stop == 0) {
      node.send("quit");
    } else {
      node.signal(c.stop);
    }
    EXPECT_EQ(node.waitExit(60s), 0);
    const std::string output = node.output();
    // Searching back from size()-2 skips the final line break and finds the one before the last
    // line. With a single line, rfind returns npos and npos+1 wraps to 0, which keeps the whole
    // output.
    const std::string last = output.substr(output.rfind('\n', output.size() - 2) + 1);
    // The reason must stand after a space and end the last line, whichever way the node was
    // stopped.
    EXPECT_NE(last.find(std::string(" ") + c.stopped + "\n"), std::string::npos) << output;
  }
}

// SIGHUP reads mivel.stt again and applies what changed as `set` does; the user signals are
// ignored.
TEST(StartProcessTest, sighupAppliesAChangedSettingsFileWithoutARestart) {
  test::TempDir dir;
  const auto folder = dir / "node";
  const uint16_t port = test::freePort();
  NodeProcess node(MIVEL_NODE_BINARY, folder, nodeArgs(port));
  ASSERT_TRUE(runs(node)) << node.output();
  // Asks config until the listing reaches its pace row, so the answer is complete enough to search
  // for speed and port.
  auto config = [&node] {
    std::string answer;
    node.ask(
        "config", [](const std::string& out) { return out.find("\npace\t") != std::string::npos; },
        30s, &answer);
    return answer;
  };
  // 120 is the default speed before the file is edited.
  EXPECT_NE(config().find("\nspeed\t120\n"), std::string::npos);

  // The user signals are sent before the reload; the later runs check proves the node outlived
  // them.
  node.signal(SIGUSR1);
  node.signal(SIGUSR2);
  Configuration edited;
  edited.setLineSpeed(50);
  // The file asks for port+1, but the config listing must still show the command line's port
  // afterwards.
  edited.setListeningPort(port + 1);  // the command line's port holds for this run
  saveSettings(edited, (folder / "mivel.stt").string());
  node.signal(SIGHUP);
  // The node must report the changed value together with the old one.
  EXPECT_TRUE(test::eventually(
      [&] { return node.output().find("mivel.stt read again: speed 50 (was 120)") != std::string::npos; },
      60s, 100ms))
      << node.output();
  const std::string after = config();
  EXPECT_NE(after.find("\nspeed\t50\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nport\t" + std::to_string(port)), std::string::npos) << after;
  // The same NodeProcess still answers, so the reload happened without a restart.
  EXPECT_TRUE(runs(node)) << "the same process: " << node.output();
  node.send("quit");
  EXPECT_EQ(node.waitExit(60s), 0);
}

// A task.log past its limit is kept whole as task.log.1, the lines of its start with it.
TEST(StartProcessTest, aFullTaskLogBecomesTaskLogDotOne) {
  test::TempDir dir;
  const auto folder = dir / "node";
  std::filesystem::create_directories(folder);
  {
    // The first line is 35 bytes, so the file holds 35 + (limit − 100) + 1 = limit − 64 bytes.
    // That is just under the limit, and the node's own start lines carry it past.
    std::ofstream log(folder / logs::kTaskLogName, std::ios::binary);
    log << "the first line of an earlier start\n";
    log << std::string(logs::kLogLimit - 100, 'x') << "\n";
  }
  NodeProcess node(MIVEL_NODE_BINARY, folder, nodeArgs(test::freePort()));
  ASSERT_TRUE(runs(node)) << node.output();
  EXPECT_TRUE(test::eventually(
      [&] { return std::filesystem::exists(folder / "task.log.1"); }, 30s, 100ms));
  // The old log was moved whole: it still begins with its first line rather than being cut from
  // the front.
  EXPECT_EQ(NodeProcess::readText(folder / "task.log.1").rfind("the first line of an earlier start\n", 0),
            0u);
  node.send("quit");
  EXPECT_EQ(node.waitExit(60s), 0);
  const std::string log = NodeProcess::readText(folder / logs::kTaskLogName);
  // The fresh task.log stays under the limit and still receives the stop line.
  EXPECT_LT(log.size(), logs::kLogLimit);
  EXPECT_NE(log.find("stopped: quit"), std::string::npos) << log;
}

}  // namespace
}  // namespace mivel
