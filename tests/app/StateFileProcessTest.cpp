#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/StateFile.h"
#include "support/CacheFixture.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NodeProcess;

// A state file of the node's folder, its limit, and what the node says once it set it aside.
struct StateFile {
  const char* name;
  uint64_t limit;
  const char* then;
};

const StateFile kStateFiles[] = {
    {"mivel.stt", kSettingsFileLimit, "; the initial settings are used and written to mivel.stt"},
    {"download.stt", kDownloadListLimit, "; 0 downloads taken from it"},
    {"Noderef.txt", kNodeListLimit, "; the node list starts empty"},
    {"http.token", kTokenFileLimit, "; a new token is made"},
};

// What a state file may be instead of a file the node wrote, and how the node names it.
enum class Kind { kPipe, kEndlessDevice, kFolder, kOversized };
constexpr Kind kKinds[] = {Kind::kPipe, Kind::kEndlessDevice, Kind::kFolder, Kind::kOversized};

void make(const fs::path& path, Kind kind, uint64_t limit) {
  switch (kind) {
    case Kind::kPipe:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::kEndlessDevice:
      fs::create_symlink("/dev/zero", path);
      break;
    case Kind::kFolder:
      fs::create_directory(path);
      break;
    case Kind::kOversized:
      // Sparse: only its size is more than the limit, which is all the node looks at.
      std::ofstream(path).put('x');
      fs::resize_file(path, limit + 1);
      break;
  }
}

std::string why(Kind kind, uint64_t limit) {
  switch (kind) {
    case Kind::kPipe:
      return "is a named pipe, not a regular file";
    case Kind::kEndlessDevice:
      return "is a character device, not a regular file";
    case Kind::kFolder:
      return "is a folder, not a regular file";
    case Kind::kOversized:
      return "is " + std::to_string(limit + 1) + " bytes, more than the " + std::to_string(limit) +
             " bytes it may have";
  }
  return "";
}

// The set-aside file is what was there, untouched.
bool keptAsItWas(const fs::path& aside, Kind kind, uint64_t limit) {
  std::error_code ec;
  switch (kind) {
    case Kind::kPipe:
      return fs::is_fifo(fs::symlink_status(aside, ec));
    case Kind::kEndlessDevice:
      return fs::is_symlink(aside, ec) && fs::read_symlink(aside, ec) == "/dev/zero";
    case Kind::kFolder:
      return fs::is_directory(fs::symlink_status(aside, ec));
    case Kind::kOversized:
      return fs::is_regular_file(aside, ec) && fs::file_size(aside, ec) == limit + 1;
  }
  return false;
}

// Fails the test unless the node's output holds the text.
void expectSaid(const std::string& out, const std::string& text) {
  EXPECT_NE(out.find(text), std::string::npos) << "not said: " << text << "\n" << out;
}

class StateFileProcessTest : public ::testing::Test {
 protected:
  // Starts a node in the folder (its web server on too, so that it reads its token) and waits
  // until it answers a command.
  std::unique_ptr<NodeProcess> start(const fs::path& folder) {
    // The console output of an earlier run must not be taken for this one's.
    fs::remove(folder / "console.out");
    auto node = std::make_unique<NodeProcess>(
        MIVEL_NODE_BINARY, folder,
        std::vector<std::string>{"--address", "127.0.0.1", "--port",
                                 std::to_string(test::freePort()), "--http", "127.0.0.1:0"});
    EXPECT_TRUE(node->ask(
        "self",
        [](const std::string& out) { return out.find("\t127.0.0.1:") != std::string::npos; }, 30s))
        << node->output();
    return node;
  }
  void quit(NodeProcess& node) {
    node.send("quit");
    EXPECT_EQ(node.waitExit(30s), 0) << node.output();
  }

  test::TempDir dir;
};

TEST_F(StateFileProcessTest, eachStateFileThatIsNoFileOrTooBigIsSetAsideAndTheNodeStarts) {
  // Four starts, each state file a different kind each time: every file meets every kind.
  for (size_t round = 0; round < std::size(kKinds); ++round) {
    const fs::path folder = dir / ("round" + std::to_string(round));
    fs::create_directories(folder);
    std::vector<Kind> kinds;
    for (size_t i = 0; i < std::size(kStateFiles); ++i) {
      kinds.push_back(kKinds[(i + round) % std::size(kKinds)]);
      make(folder / kStateFiles[i].name, kinds.back(), kStateFiles[i].limit);
    }
    auto node = start(folder);
    const std::string out = node->output();
    for (size_t i = 0; i < std::size(kStateFiles); ++i) {
      const StateFile& file = kStateFiles[i];
      SCOPED_TRACE(std::string(file.name) + " " + why(kinds[i], file.limit));
      expectSaid(out, std::string(file.name) + " " + why(kinds[i], file.limit) + ": set aside as " +
                          file.name + ".bad" + file.then);
      EXPECT_TRUE(keptAsItWas(folder / (std::string(file.name) + ".bad"), kinds[i], file.limit));
    }
    // The settings and the token are made anew at once, the lists when the node stops.
    EXPECT_EQ(fs::file_size(folder / "http.token"), 65u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "mivel.stt")));
    quit(*node);
    for (const StateFile& file : kStateFiles) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / file.name))) << file.name;
    }
  }
}

TEST_F(StateFileProcessTest, damagedContentGoesAsideAsItWasAndTheGoodPartIsTaken) {
  const fs::path folder = dir / "node";
  fs::create_directories(folder);
  // Indented wrongly: the settings file cannot be read at all.
  const std::string settings = "mivel:\r\n\t\tport = 4000\r\n";
  std::ofstream(folder / "mivel.stt", std::ios::binary) << settings;
  // A list of one good item and what no save of the node would write.
  // (Without blanks, which would make it a list of broken indentation, unreadable as a whole.)
  std::string garbage;
  for (uint8_t byte : test::randomBytes(1024, 41)) {
    garbage += byte == ' ' || byte == '\t' ? 'x' : static_cast<char>(byte);
  }
  const std::string list =
      "Download Items:\r\n\tItem:\r\n\t\thash = 0123456789abcdef0123456789abcdef\r\n"
      "\t\tsize = 1000\r\n\t\tname = kept.bin\r\n" +
      garbage;
  std::ofstream(folder / "download.stt", std::ios::binary) << list;
  auto node = start(folder);
  const std::string out = node->output();
  expectSaid(out,
             "Exception: mivel.stt cannot be read (mivel.stt(2):indent): set aside as "
             "mivel.stt.bad; the initial settings are used");
  expectSaid(out, "Exception: download.stt is damaged (line ");
  expectSaid(out, ": set aside as download.stt.bad; 1 download taken from it");
  EXPECT_EQ(NodeProcess::readText(folder / "mivel.stt.bad"), settings);
  EXPECT_EQ(NodeProcess::readText(folder / "download.stt.bad"), list);
  std::string answer;
  ASSERT_TRUE(node->ask(
      "downloads",
      [](const std::string& text) { return test::listed(text, "download", "downloads"); }, 20s,
      &answer));
  EXPECT_NE(answer.find("kept.bin"), std::string::npos) << answer;
  quit(*node);
  EXPECT_NE(NodeProcess::readText(folder / "download.stt").find("kept.bin"), std::string::npos);
}

TEST_F(StateFileProcessTest, aNodeListKeepsAFixedNumberOfLinesAndSaysSoBriefly) {
  const fs::path folder = dir / "node";
  fs::create_directories(folder);
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "no node here " + std::to_string(i) + "\n";
  std::ofstream(folder / "Noderef.txt") << text;
  auto node = start(folder);
  const std::string out = node->output();
  expectSaid(out,
             "Noderef.txt: 2000 lines past the first 10000 or longer than 1024 bytes "
             "left out; the whole file is kept as Noderef.txt.bad");
  expectSaid(out,
             "Noderef.txt: lines 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 9990 more named no "
             "node");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 300u) << line;
  EXPECT_EQ(NodeProcess::readText(folder / "Noderef.txt.bad"), text);
  quit(*node);

  // What is kept stays within the bounds, and a second start finds nothing more to cut.
  const std::string saved = NodeProcess::readText(folder / "Noderef.txt");
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 10000);
  EXPECT_EQ(saved.rfind("# unreadable: no node here 0\n", 0), 0u);
  node = start(folder);
  EXPECT_EQ(node->output().find("left out"), std::string::npos) << node->output();
  quit(*node);
  EXPECT_FALSE(fs::exists(folder / "Noderef.txt.bad.1"));
  EXPECT_EQ(NodeProcess::readText(folder / "Noderef.txt"), saved) << "nor changes it";
}

#ifdef MIVEL_WINDOW_BINARY
TEST_F(StateFileProcessTest, theWindowSetsAsideTheSameWay) {
  // No display here: the window draws offscreen.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path folder = dir / "window";
  fs::create_directories(folder);
  fs::create_symlink("/dev/zero", folder / "download.stt");
  NodeProcess window(MIVEL_WINDOW_BINARY, dir.path(),
                     {"--dir", folder.string(), "--address", "127.0.0.1", "--port",
                      std::to_string(test::freePort())});
  // The box that tells of the list is up once it is logged; nobody is there to click it, and the
  // window is killed at the end.
  EXPECT_TRUE(test::eventually(
      [&] {
        return NodeProcess::readText(folder / "task.log")
                   .find(
                       "Exception: download.stt is a character device, not a regular file: set "
                       "aside as download.stt.bad") != std::string::npos;
      },
      30s))
      << window.output() << NodeProcess::readText(folder / "task.log");
  EXPECT_TRUE(fs::is_symlink(folder / "download.stt.bad"));
  EXPECT_EQ(fs::read_symlink(folder / "download.stt.bad"), "/dev/zero");
}
#endif

}  // namespace
}  // namespace mivel
