/*
 * Tests UserInterfaceTask, which builds the engine's tables and tasks, starts them in order, runs
 * a front end's control loop, then stops and closes everything on each way out. TestFrontEnd plugs
 * the test's own function in as that loop, records shown messages and gives each engine its own
 * port and files. That lets a test inspect the environment from inside the running loop. Derived
 * engines add a task that fails or stalls during start to check how a start is abandoned. The last
 * fixtures use BuiltEnvironment to check closing the tables and how download.stt is saved,
 * reloaded and set aside when unreadable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "cache/Downloader.h"
#include "platform/Clock.h"
#include "protocol/NyConnection.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/WorkerTable.h"
#include "search/KeyTable.h"
#include "support/FreePort.h"
#include "support/InTempFolder.h"
#include "support/TaskHarness.h"
#include "support/TempDir.h"
#include "ui/BuiltEnvironment.h"
#include "ui/EngineTables.h"
#include "ui/UserInterfaceTask.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

// A front end whose loop is the test's own code.
class TestFrontEnd : public UserInterfaceTask {
 public:
  using UserInterfaceTask::EngineTask;
  // With an empty folder, the node reference file stays as configured.
  TestFrontEnd(Environment& env, std::function<int(TestFrontEnd&)> body,
               std::filesystem::path folder = {})
      : UserInterfaceTask(env), body_(std::move(body)), folder_(std::move(folder)) {}
  // Joining here ends the task's thread before body_ and folder_ are destroyed.
  ~TestFrontEnd() override { join(); }
  // The body's return value becomes the task's result.
  int control() override { return body_(*this); }
  std::vector<std::string> messages;
  // A front end whose way of telling fails (a window already gone).
  bool messagesFail = false;

 protected:
  // Throwing when messagesFail is set lets a test check that the engine still stops when no
  // message can be shown; otherwise each message is kept as "title: text".
  void showMessage(const std::string& title, const std::string& text) override {
    if (messagesFail) throw Exception("no window to tell " + title);
    messages.push_back(title + ": " + text);
  }
  // Tests run side by side: each engine listens on a port of its own, keeps its files apart.
  void configure(Configuration& configuration) override {
    configuration.setOwnAddress(test::kLoopback);
    configuration.setListeningPort(test::freePort());
    // Keeps the node reference file inside the test's own folder.
    if (!folder_.empty()) configuration.setNodeReferenceFile((folder_ / "Noderef.txt").string());
  }

 private:
  std::function<int(TestFrontEnd&)> body_;
  std::filesystem::path folder_;
};

using test::InTempFolder;

class UserInterfaceTaskTest : public ::testing::Test, public InTempFolder {
 protected:
  // Runs the front end of an engine that does not come up: it ends with 1, its own loop never
  // runs, the engine is taken down again. Returns what the user was shown.
  template <class Engine>
  std::vector<std::string> startThatFails() {
    bool controlRan = false;
    Engine ui(
        environment,
        [&](TestFrontEnd&) {
          controlRan = true;
          return kTerminate;
        },
        dir.path());
    // Far longer than a test may take: the start must end as soon as the task has.
    ui.setStartTimeout(3600 * 1000);
    ui.start();
    ui.join();
    // A start that fails ends the task with 1, which differs from the 0 a normal stop gives.
    EXPECT_EQ(ui.result(), 1);
    EXPECT_FALSE(controlRan);
    EXPECT_FALSE(environment.initialized());
    return ui.messages;
  }
  // Reads the task log that the tasks write into the test folder.
  std::string taskLog() const {
    std::ifstream in(dir / logs::kTaskLogName);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  Environment environment;
};

// From inside the loop, the body checks that the engine is up and no task has stopped. Afterwards
// the result is 0, the environment is closed, the engine is dropped and nothing was shown.
TEST_F(UserInterfaceTaskTest, startsTheEngineRunsTheFrontEndAndStopsEverything) {
  bool sawRunningEngine = false;
  TestFrontEnd ui(
      environment,
      [&](TestFrontEnd& self) {
        sawRunningEngine = environment.initialized() && !self.anyTaskStopped();
        return kTerminate;
      },
      dir.path());
  ui.start();
  ui.join();
  EXPECT_EQ(ui.result(), 0);
  EXPECT_TRUE(sawRunningEngine);
  EXPECT_FALSE(environment.initialized()) << "shut-down closes the environment";
  EXPECT_FALSE(ui.engineBuilt()) << "and drops the task resource";
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(UserInterfaceTaskTest, aStoppedTaskIsNoticed) {
  bool noticed = false;
  TestFrontEnd ui(
      environment,
      [&](TestFrontEnd& self) {
        // The timer task sets its bit once more as it passes the start gate, which may come
        // after this loop begins: clear it again until the check has seen it clear.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The five-second deadline bounds the loop even if the check never sees the bit clear.
        do {
          self.clearFlag(kStartFlag, kTimerStartBit);
          noticed = self.anyTaskStopped();
        } while (!noticed && std::chrono::steady_clock::now() < deadline);
        // The bit is set again before the loop returns.
        self.setFlag(kStartFlag, kTimerStartBit);
        return kTerminate;
      },
      dir.path());
  ui.start();
  ui.join();
  EXPECT_TRUE(noticed);
}

// A squatter holds one port for the whole test. The first restart moves the listener to a free
// port, and a caller connecting there must get the expected protocol version. The second restart
// targets the held port and must fail while the node and connection start bits stay set.
TEST_F(UserInterfaceTaskTest, theNetworkRestartsOnANewPortAndAFailureRestoresTheNodeBit) {
  bool restarted = false;
  bool listensOnNewPort = false;
  bool refused = true;
  uint32_t bitsAfter = 0;
  NyConnection squatter;
  const uint16_t taken = test::freePort();
  squatter.listen(taken, 4);
  TestFrontEnd ui(
      environment,
      [&](TestFrontEnd& self) {
        const uint16_t port = test::freePort();
        // restartNetwork reads the port from the environment's configuration, so the port is set
        // first.
        environment.configuration().setListeningPort(port);
        restarted = self.restartNetwork();
        NyConnection caller;
        caller.setTimeout(5, 0);
        try {
          listensOnNewPort =
              caller.connect(InternetAddress(test::kLoopback, port)).version() == 12710;
        } catch (const std::exception&) {
        }
        caller.close();
        // A port another program holds: the node task says no, nothing else is touched.
        environment.configuration().setListeningPort(taken);
        refused = !self.restartNetwork();
        bitsAfter = self.flagBits(kStartFlag);
        return kTerminate;
      },
      dir.path());
  ui.start();
  ui.join();
  EXPECT_EQ(ui.result(), 0);
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(listensOnNewPort);
  EXPECT_TRUE(refused);
  EXPECT_NE(bitsAfter & kNodeStartBit, 0u);
  EXPECT_NE(bitsAfter & kConnectionStartBit, 0u);
}

// An exception that leaves the loop gives kFailure and one "Fatal Error" message, and the engine
// still shuts down.
TEST_F(UserInterfaceTaskTest, aFailureThatEscapesTheFrontEndIsFatal) {
  TestFrontEnd ui(
      environment, [](TestFrontEnd&) -> int { throw Exception("the window broke"); }, dir.path());
  ui.start();
  ui.join();
  EXPECT_EQ(ui.result(), kFailure);
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Fatal Error: the window broke"});
  EXPECT_FALSE(environment.initialized()) << "the engine is stopped all the same";
}

// Both cases break the way the failure is told: one moves logging to a folder that does not exist,
// the other makes showMessage throw. Either way the result is kFailure and the engine is stopped
// and dropped.
TEST_F(UserInterfaceTaskTest, theEngineStopsEvenWhenTellingOfTheFrontEndsFailureFails) {
  struct Case {
    const char* name;
    bool logWritable;
    bool messagesFail;
  };
  const Case cases[] = {{"no descriptor for the log", false, false},
                        {"no way to show a message", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment engine;
    TestFrontEnd ui(
        engine,
        [&](TestFrontEnd&) -> int {
          if (!c.logWritable) logs::setDirectory(dir / "gone");
          throw Exception("cannot open download.stt.tmp");
        },
        dir.path());
    ui.messagesFail = c.messagesFail;
    ui.start();
    ui.join();
    // Logging goes back to the test folder for the next case and for taskLog.
    logs::setDirectory(dir.path());
    EXPECT_EQ(ui.result(), kFailure);
    EXPECT_FALSE(engine.initialized()) << "the engine tasks were stopped and joined";
    EXPECT_FALSE(ui.engineBuilt());
  }
}

// Destroying the front end while its tasks run must stop them in its destructor, which closes the
// environment.
TEST_F(UserInterfaceTaskTest, aFrontEndDroppedWithItsEngineRunningStopsTheTasksBeforeTheyGo) {
  auto ui = std::make_unique<TestFrontEnd>(
      environment, [](TestFrontEnd&) { return kTerminate; }, dir.path());
  // Built and started without the front end's own thread, which would stop them at its end.
  ui->buildEngine();
  ASSERT_TRUE(ui->startTasks());
  ASSERT_TRUE(environment.initialized());
  ui.reset();
  EXPECT_FALSE(environment.initialized());
}

// An engine task whose initialize always fails; it takes a box and a bit no other task has.
class BrokenTask : public TaskBase {
 public:
  // Box 15 and start bit 0x40 are not used by any other task here.
  BrokenTask(Environment& env, std::shared_ptr<TaskResource> res) : TaskBase(env, std::move(res), 15) {}
  ~BrokenTask() override { join(); }
  void initialize() override { throw Exception("no key table"); }
  void terminate() override {}
  int control() override { return kTerminate; }
  // This bit must match the 0x40 given with the task's entry in makeEngineTasks.
  uint32_t startBit() const override { return 0x40; }
};

class BrokenEngine : public TestFrontEnd {
 public:
  using TestFrontEnd::TestFrontEnd;
  // The broken task goes after the normal ones, so the tasks before it have started by the time it
  // fails.
  std::vector<EngineTask> makeEngineTasks() override {
    auto tasks = TestFrontEnd::makeEngineTasks();
    tasks.push_back({std::make_unique<BrokenTask>(environment(), resourcePointer()), 0x40,
                     "--Brokenタスクの起動に失敗"});
    return tasks;
  }
};

// The message shown is "Exception: ", then the entry's own text, a line break and the task's
// exception text. The log gets the generic initialize line, and TimerTask, started earlier, is
// stopped.
TEST_F(UserInterfaceTaskTest, aTaskThatCannotInitializeStopsTheStartWithItsMessage) {
  std::vector<std::string> messages = startThatFails<BrokenEngine>();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Exception: --Brokenタスクの起動に失敗\nno key table");
  const std::string log = taskLog();
  EXPECT_NE(log.find("initialize 例外: Error: タスクの起動に失敗:再チャレンジ求む"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TimerTask: Terminate"), std::string::npos)
      << "the task started before the broken one is stopped";
}

// An engine task that takes its time to initialize, until it is let go.
class SlowTask : public BrokenTask {
 public:
  using BrokenTask::BrokenTask;
  // Joined before the base's destructor changes the object's type under the running thread.
  ~SlowTask() override { join(); }
  // The flags are atomic because the starting thread reads them while this task's thread waits
  // here.
  void initialize() override {
    initializing = true;
    while (!released) sleepMs(5);
  }
  std::atomic<bool> initializing = false;
  std::atomic<bool> released = false;
};

class SlowEngine : public TestFrontEnd {
 public:
  using TestFrontEnd::TestFrontEnd;
  std::vector<EngineTask> makeEngineTasks() override {
    auto tasks = TestFrontEnd::makeEngineTasks();
    auto slow = std::make_unique<SlowTask>(environment(), resourcePointer());
    slow_ = slow.get();
    // Inserting at position 1 starts the slow task right after the first task and before the rest,
    // so KeyTask never starts if the start ends here.
    tasks.insert(tasks.begin() + 1, {std::move(slow), 0x40, "--Slowタスクの起動に失敗"});
    return tasks;
  }
  // The user asks to stop while the slow task is still busy.
  bool startInterrupted() override {
    if (!slow_ || !slow_->initializing) return false;
    slow_->released = true;
    return true;
  }

 private:
  SlowTask* slow_ = nullptr;
};

TEST_F(UserInterfaceTaskTest, aStopRequestDuringTheStartEndsIt) {
  // An interrupted start shows the user nothing.
  EXPECT_EQ(startThatFails<SlowEngine>(), std::vector<std::string>{});
  const std::string log = taskLog();
  EXPECT_NE(log.find("start-up interrupted"), std::string::npos) << log;
  EXPECT_EQ(log.find("KeyTask: start"), std::string::npos) << "no task after it was started";
  EXPECT_NE(log.find("TimerTask: Terminate"), std::string::npos) << log;
}

// The second front end is given no folder, so it runs in the current folder, which is the first
// one's folder. It must be refused with result 1 and an Error message naming that folder, and its
// loop never runs. The first body returns kTerminate only when that refusal happened.
TEST_F(UserInterfaceTaskTest, aSecondFrontEndInTheSameFolderIsRefused) {
  bool firstRan = false, secondRan = false;
  std::vector<std::string> refusal;
  TestFrontEnd first(
      environment,
      [&](TestFrontEnd&) {
        firstRan = true;
        Environment other;
        TestFrontEnd second(other, [&](TestFrontEnd&) {
          secondRan = true;
          return kTerminate;
        });
        second.start();
        second.join();
        refusal = second.messages;
        return second.result() == 1 ? kTerminate : kFailure;
      },
      dir.path());
  first.start();
  first.join();
  EXPECT_TRUE(firstRan);
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(first.result(), 0);
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0].rfind("Error: another node runs in " + dir.path().string(), 0), 0u)
      << refusal[0];
}

class EnvironmentTest : public ::testing::Test, public test::BuiltEnvironment {};

// A second closeEngineTables on an already closed environment leaves it closed and does not fail.
TEST_F(EnvironmentTest, buildsTheTablesAndClosesThemOnce) {
  EXPECT_TRUE(environment.initialized());
  ASSERT_TRUE(environment.hasKeyTable());
  ASSERT_TRUE(environment.hasCacheHeaderTable());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cache")) << "made for the cache index";
  EXPECT_TRUE(std::filesystem::is_directory(dir / "up")) << "ready for files to share";
  EXPECT_TRUE(std::filesystem::is_directory(dir / "down"));
  ASSERT_TRUE(environment.hasDownloadList());
  EXPECT_EQ(environment.downloadList().count(), 0u);
  EXPECT_EQ(environment.downloaderTable().count(), 0u);
  EXPECT_EQ(environment.cacheHeaderTable().count(), 0u) << "the index is open";
  EXPECT_EQ(environment.keyTable().length(), 0u);
  closeEngineTables(environment);
  EXPECT_FALSE(environment.initialized());
  EXPECT_FALSE(environment.hasKeyTable());
  EXPECT_FALSE(environment.hasDownloadList());
  closeEngineTables(environment);
  EXPECT_FALSE(environment.initialized());
}

class DownloadListFileTest : public ::testing::Test, public test::BuiltEnvironment {
 protected:
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// The list holds one unfinished item with block 1 present in the cache index, one finished and
// decoded item, and one finished but not decoded item. The save keeps the unfinished and decoding
// items, and loading rebuilds progress from the cache header's bitmap.
TEST_F(DownloadListFileTest, unfinishedItemsGoAndComeBackWithTheirProgress) {
  TestFrontEnd ui(environment, [](TestFrontEnd&) { return kTerminate; });

  const std::vector<uint8_t> wanted(16, 0xA1), done(16, 0xB2);
  CacheHeader header;
  header.hash = wanted;
  header.size = 3 * 65536;
  header.name = "wanted.bin";
  header.bitmap.set(1);
  environment.cacheHeaderTable().insert(header);
  environment.downloadList().addItem(std::make_shared<DownloadItem>(wanted, 3 * 65536, "wanted.bin"));
  auto finished = std::make_shared<DownloadItem>(done, 10, "done.bin");
  finished->setFinished();
  environment.downloadList().addItem(finished);
  auto decoding = std::make_shared<DownloadItem>(std::vector<uint8_t>(16, 0xC3), 20, "decoding");
  decoding->setFinished();
  environment.downloadList().addItem(decoding);
  // Marking it decoded after it joined the list moves it to complete, so the save leaves it out.
  finished->setDecoded();
  EXPECT_EQ(finished->state(), DownloadItem::State::kComplete);
  EXPECT_EQ(decoding->state(), DownloadItem::State::kDecoding);

  ui.saveDownloadList();
  std::ifstream in(dir / "download.stt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("wanted.bin"), std::string::npos);
  EXPECT_EQ(text.find("done.bin"), std::string::npos) << "items whose file is in place are done";
  EXPECT_NE(text.find("decoding"), std::string::npos) << "kept until its file is in place";

  environment.downloadList().clear();
  ui.loadDownloadList();
  ASSERT_EQ(environment.downloadList().count(), 2u);
  auto item = environment.downloadList().find(wanted);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name(), "wanted.bin");
  EXPECT_EQ(item->size(), 3u * 65536);
  EXPECT_EQ(item->presentBlocks(), 1u) << "progress comes from the cache index";
}

TEST_F(DownloadListFileTest, anUnreadableListIsKeptAsideBeforeTheNextSaveReplacesIt) {
  TestFrontEnd ui(environment, [](TestFrontEnd&) { return kTerminate; });

  // Indented too deep: the reader refuses the whole file.
  const std::string damaged =
      "Download Items:\r\n\t\t\tItem:\r\n\t\thash = 0123456789abcdef0123456789abcdef\r\n";
  {
    std::ofstream out(dir / "download.stt", std::ios::binary);
    out << damaged;
  }
  EXPECT_ANY_THROW(ui.loadDownloadList());
  EXPECT_EQ(environment.downloadList().count(), 0u);
  ui.saveDownloadList();
  std::ifstream in(dir / "download.stt.bad", std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, damaged) << "the user's list survives for repair";
}

// Each unreadable file goes aside under the next free name: .bad, then .bad.1, then .bad.2. The
// message says why and how many items still loaded, no download.stt is left behind, and a save
// followed by a load then succeeds with the same items.
TEST_F(DownloadListFileTest, whatTheNextSaveWouldLoseGoesAsideFirstAndTheGoodItemsLoad) {
  TestFrontEnd ui(environment, [](TestFrontEnd&) { return kTerminate; });
  const std::string item =
      "\tItem:\r\n\t\thash = 0123456789abcdef0123456789abcdef\r\n\t\tsize = 5\r\n"
      "\t\tname = ok.bin\r\n";
  std::string garbage;
  // Fixed, deterministic bytes that the reader cannot parse as a list.
  for (int i = 0; i < 1024; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  struct Case {
    const char* what;
    std::function<void()> make;
    size_t items;
    std::string told;  // the part of the message that says why
  };
  const Case cases[] = {
      {"garbage", [&] { std::ofstream("download.stt", std::ios::binary) << garbage; }, 0,
       "download.stt is damaged (line "},
      {"an item among other text",
       [&] {
         std::ofstream("download.stt", std::ios::binary) << "Download Items:\r\n"
                                                         << item << "stray words\r\n";
       },
       1, "download.stt is damaged (line 6: 1 line of text that is not part of a download list)"},
      {"a named pipe", [] { ASSERT_EQ(::mkfifo("download.stt", 0600), 0); }, 0,
       "download.stt is a named pipe, not a regular file"},
  };
  const char* asides[] = {"download.stt.bad", "download.stt.bad.1", "download.stt.bad.2"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    environment.downloadList().clear();
    std::filesystem::remove("download.stt");
    c.make();
    // The file is read only when it is regular, because opening a pipe for reading would block
    // with no writer.
    const std::string before =
        std::filesystem::is_regular_file("download.stt") ? readText("download.stt") : std::string();
    try {
      ui.loadDownloadList();
      ADD_FAILURE() << "the user was not told";
    } catch (const Exception& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(c.told, 0), 0u) << text;
      EXPECT_NE(text.find(std::string(": set aside as ") + asides[i] + "; " +
                          std::to_string(c.items) + " download"),
                std::string::npos)
          << text;
    }
    EXPECT_EQ(environment.downloadList().count(), c.items);
    if (!before.empty()) {
      EXPECT_EQ(readText(asides[i]), before) << "kept as it was";
    }
    // symlink_status finds any entry, even a link or a pipe, so nothing at all may be left under
    // the name.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("download.stt")));
    // The list written next is whole: read again, nothing more goes aside.
    ui.saveDownloadList();
    environment.downloadList().clear();
    EXPECT_NO_THROW(ui.loadDownloadList());
    EXPECT_EQ(environment.downloadList().count(), c.items);
  }
  EXPECT_FALSE(std::filesystem::exists("download.stt.bad.3"));
}

}  // namespace
}  // namespace mivel
