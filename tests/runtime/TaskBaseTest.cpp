/*
 * Tests TaskBase's life cycle and the log functions it writes with. ScriptedTask runs a
 * test-supplied lambda as its control step and counts each initialize and terminate call, which
 * can be made to throw. The fixture points the logs at a temporary folder, creates the start flag
 * and registers mail boxes before any task runs. startAndRelease plays the starter: it sets the
 * task's start bit, starts the thread, waits until the task clears its bit after initializing,
 * then sets every bit to open the common gate. The log tests then check line format, rotation past
 * kLogLimit, and what is told on event lines when a log cannot be written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "platform/Clock.h"
#include "runtime/Environment.h"
#include "runtime/EventLines.h"
#include "runtime/Log.h"
#include "runtime/Numbers.h"
#include "runtime/Queue.h"
#include "runtime/TaskBase.h"
#include "support/TaskHarness.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs as task kKeyTaskNumber with kKeyStartBit as its start bit.
class ScriptedTask : public TaskBase {
 public:
  ScriptedTask(Environment& env, std::shared_ptr<TaskResource> resource,
               std::function<int(ScriptedTask&)> control)
      : TaskBase(env, std::move(resource), kKeyTaskNumber), control_(std::move(control)) {}
  // The thread uses this object's members, so it is joined before they are destroyed.
  ~ScriptedTask() override { join(); }

  void initialize() override {
    ++initializations;
    // The count goes up before the throw, so tests see each attempt, failed or not.
    if (failInitialize) throw Exception("no table");
  }
  void terminate() override {
    ++terminations;
    if (failTerminate) throw Exception("socket gone");
  }
  int control() override { return control_(*this); }
  uint32_t startBit() const override { return kKeyStartBit; }

  // Atomic because the task thread writes them while the test thread reads them; the fail switches
  // are set before start.
  std::atomic<int> initializations{0};
  std::atomic<int> terminations{0};
  bool failInitialize = false;
  bool failTerminate = false;

 private:
  std::function<int(ScriptedTask&)> control_;
};

class TaskBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::setDirectory(dir.path());
    resource->events().create(kStartFlag);
    // Boxes 0 through 20 exist before any task sends or receives mail.
    for (uint32_t box = 0; box <= 20; ++box) resource->mails().registerBox(box);
  }
  // Clearing the folder keeps later tests from writing into a removed temporary folder.
  void TearDown() override { logs::setDirectory({}); }

  // Opens the start gate the way the starter does, and lets every task run.
  void startAndRelease(ScriptedTask& task) {
    resource->events().set(kStartFlag, task.startBit());
    task.start();
    // True once the task has cleared its bit within 5000 ms, meaning initialize has finished;
    // 0xFFFFFFFF then sets every bit, which releases the gate.
    ASSERT_TRUE(resource->events().waitNoneFor(kStartFlag, task.startBit(), 5000));
    resource->events().set(kStartFlag, 0xFFFFFFFF);
  }

  test::TempDir dir;
  Environment environment;
  std::shared_ptr<TaskResource> resource = std::make_shared<TaskResource>();
};

// A throwing control step gives result 1, one terminate call, the exception line logged before the
// Failure line in dead.log, and the start bit cleared.
TEST_F(TaskBaseTest, aThrowingControlStepIsLoggedTerminatedAndFails) {
  ScriptedTask task(environment, resource, [](ScriptedTask&) -> int {
    throw Exception("disk on fire");
  });
  startAndRelease(task);
  task.join();
  EXPECT_EQ(task.result(), 1);
  EXPECT_EQ(task.terminations.load(), 1);
  std::string dead = readFile(dir / logs::kDeadLogName);
  EXPECT_NE(dead.find("ScriptedTask: control Excetpion: Exception: disk on fire\n"),
            std::string::npos)
      << dead;
  EXPECT_NE(dead.find("ScriptedTask: Failure\n"), std::string::npos) << dead;
  EXPECT_LT(dead.find("control Excetpion"), dead.find("Failure"));
  EXPECT_EQ(resource->events().bits(kStartFlag) & kKeyStartBit, 0u)
      << "a task that ended leaves its bit clear";
}

// Runs each case on the same fixture; the folder is reset and every start bit cleared at the end
// of a case, so the next one starts from a closed gate.
TEST_F(TaskBaseTest, aTaskEndsSeenWhenItsLogCannotBeWrittenOrItsTerminateThrows) {
  struct Case {
    const char* name;
    bool logWritable;
    bool failTerminate;
  };
  const Case cases[] = {{"unwritable log", false, false}, {"throwing terminate", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Out of descriptors, a full disk: a log file that cannot be opened.
    if (!c.logWritable) logs::setDirectory(dir / "gone");
    // Subscribed before the task starts, so every line told while it runs is caught.
    auto lines = eventLines().subscribe();
    // A step that logs its failures from their handler, as the engine's tasks do.
    ScriptedTask task(environment, resource, [](ScriptedTask& self) -> int {
      try {
        throw Exception("peer sent garbage");
      } catch (const Exception& e) {
        // Together with the control failure and the Failure line, this puts several lines into
        // dead.log, yet an unwritable log must be told of only once.
        self.deadLog("handleMail Exception: " + describeException(e));
      }
      throw Exception("disk on fire");
    });
    task.failTerminate = c.failTerminate;
    startAndRelease(task);
    task.join();
    EXPECT_EQ(task.result(), 1);
    EXPECT_EQ(task.terminations.load(), 1);
    EXPECT_EQ(resource->events().bits(kStartFlag) & kKeyStartBit, 0u)
        << "the front end sees the task gone";
    size_t told = 0;
    for (const EventLine& line : lines->take()) {
      // A match at position 0 means the line starts with this text.
      if (line.text.find("cannot write " + (dir / "gone" / logs::kDeadLogName).string()) == 0) {
        ++told;
      }
    }
    EXPECT_EQ(told, c.logWritable ? 0u : 1u) << "an unwritable log is told of once";
    if (c.logWritable) {
      EXPECT_NE(
          readFile(dir / logs::kDeadLogName).find("terminate Exception: Exception: socket gone"),
          std::string::npos);
    }
    logs::setDirectory(dir.path());
    resource->events().clear(kStartFlag, 0xFFFFFFFF);
  }
}

// kContinue makes the task terminate and initialize again before the next pass; the second pass
// returns kTerminate, giving result 0 after 2 calls of each.
TEST_F(TaskBaseTest, continueInitializesAgainAndTerminateEndsWithZero) {
  std::atomic<int> passes{0};
  ScriptedTask task(environment, resource, [&](ScriptedTask& self) {
    EXPECT_NE(self.flagBits(kStartFlag) & kKeyStartBit, 0u) << "bit is set during a pass";
    return ++passes == 1 ? kContinue : kTerminate;
  });
  startAndRelease(task);
  task.join();
  EXPECT_EQ(task.result(), 0);
  EXPECT_EQ(task.initializations.load(), 2);
  EXPECT_EQ(task.terminations.load(), 2);
  std::string log = readFile(dir / logs::kTaskLogName);
  std::smatch m;
  // The start line carries 8 uppercase hex digits.
  EXPECT_TRUE(std::regex_search(log, m, std::regex("ScriptedTask: start [0-9A-F]{8}\n"))) << log;
  EXPECT_NE(log.find("ScriptedTask: Continue\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ScriptedTask: Terminate\n"), std::string::npos) << log;
  EXPECT_LT(log.find("Continue"), log.find("Terminate"));
}

// startAndRelease is not used because initialize throws and the gate is never reached; the bit
// must still clear, and startFailure keeps the exception's message.
TEST_F(TaskBaseTest, aFailingInitializeClearsItsStartBitAndLeavesItsReason) {
  ScriptedTask task(environment, resource, [](ScriptedTask&) { return kTerminate; });
  task.failInitialize = true;
  resource->events().set(kStartFlag, task.startBit());
  task.start();
  task.join();
  EXPECT_EQ(task.result(), 1);
  EXPECT_EQ(resource->events().bits(kStartFlag) & kKeyStartBit, 0u)
      << "the starter must not wait out its time-out";
  EXPECT_EQ(task.startFailure(), "no table");
  EXPECT_NE(readFile(dir / logs::kDeadLogName).find("initialize Exception: Exception: no table"),
            std::string::npos);
}

TEST_F(TaskBaseTest, aTaskStillAtItsStartGateGoesOnWhenAllBitsAreSetAndSeesItsStopMail) {
  ScriptedTask task(environment, resource, [](ScriptedTask& self) {
    return self.getMail().kind() == kTerminateMail ? kTerminate : kFailure;
  });
  resource->events().set(kStartFlag, task.startBit());
  task.start();
  // Initialized, it now waits for the other tasks at the common gate.
  ASSERT_TRUE(resource->events().waitNoneFor(kStartFlag, task.startBit(), 5000));
  sleepMs(20);
  EXPECT_EQ(task.initializations.load(), 1);
  // The mail is queued before the gate opens, so the first control pass finds it and returns
  // kTerminate, giving result 0.
  task.request(kKeyTaskNumber, Mail(kTerminateMail));
  resource->events().set(kStartFlag, 0xFFFFFFFF);
  task.join();
  EXPECT_EQ(task.result(), 0);
}

// The empty queue's pop throws QueueBoundsError, which is logged with its type name as a control
// failure and ends the task with 1.
TEST_F(TaskBaseTest, anEmptyQueuePopEndsTheTaskThroughTheCatchAll) {
  ScriptedTask task(environment, resource, [](ScriptedTask&) {
    Queue<int> empty;
    return empty.pop();
  });
  startAndRelease(task);
  task.join();
  EXPECT_EQ(task.result(), 1);
  EXPECT_NE(readFile(dir / logs::kDeadLogName)
                .find("control Excetpion: QueueBoundsError: kiv.queue: QueueBoundsError!!"),
            std::string::npos);
}

// The task is never started; request alone sends the mail, and its source is the task number plus
// 1.
TEST_F(TaskBaseTest, requestSendsFromTheReplyBox) {
  ScriptedTask task(environment, resource, [](ScriptedTask&) { return kTerminate; });
  task.request(kControlTaskNumber, Mail(kKeysMail));
  Mail received;
  test::runAsTask(resource, [&] {
    received = resource->mails().receive(kControlTaskNumber);
    return 0;
  });
  EXPECT_EQ(received.source(), kKeyTaskNumber + 1);
  EXPECT_EQ(received.kind(), static_cast<uint32_t>(kKeysMail));
}

TEST(LogTest, linesHaveTheTimestampAndARightAlignedClassName) {
  // The class name is right-aligned in a 30-character field: 23 spaces plus the 7 letters of
  // KeyTask.
  std::string line = logs::formatLine("KeyTask", "キー限界");
  std::regex shape(
      "[A-Z][a-z]{2} [A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2} GMT[+-]\\d{4} \\d{4}: {23}KeyTask: "
      "キー限界\n");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  std::string longName(40, 'N');
  // A name longer than the field is not cut.
  EXPECT_NE(logs::formatLine(longName, "m").find(":" + longName + ": m\n"), std::string::npos)
      << "a long class name is printed whole";
}

TEST(LogTest, aLogPastTheLimitBecomesItsDotOneFileReplacingTheOneBefore) {
  struct Case {
    const char* name;
    void (*write)(const std::string&, const std::string&);
  };
  for (const Case& log : {Case{logs::kTaskLogName, logs::writeTaskLog},
                          Case{logs::kDeadLogName, logs::writeDeadLog}}) {
    SCOPED_TRACE(log.name);
    test::TempDir dir;
    logs::setDirectory(dir.path());
    const auto path = dir / log.name;
    const auto rotated = dir / (std::string(log.name) + ".1");
    EXPECT_EQ(logs::rotatedPath(path), rotated);
    std::ofstream(rotated) << "an older start\n";
    const std::string line = logs::formatLine("T", "");
    {
      std::ofstream fill(path, std::ios::binary);
      fill << "first line of this start\n";
      // The first line is 25 bytes, so the file holds kLogLimit minus the length of one empty "T"
      // line, and the next write reaches kLogLimit exactly.
      fill << std::string(logs::kLogLimit - line.size() - 25, 'x');
    }
    log.write("T", "");  // exactly at the limit: stays
    EXPECT_EQ(std::filesystem::file_size(path), logs::kLogLimit);
    EXPECT_EQ(readFile(rotated), "an older start\n");
    // One byte past the limit: the file, with this line in it, is renamed to the .1 path,
    // replacing the older file there, so rotation happens after the write that crosses the limit.
    log.write("T", "x");  // past it: set aside whole, the older one gone
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(rotated), logs::kLogLimit + line.size() + 1);
    EXPECT_EQ(readFile(rotated).rfind("first line of this start\n", 0), 0u);
    // The next write starts a new file holding just this one line.
    log.write("T", "again");
    const std::string fresh = readFile(path);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1) << fresh;
    EXPECT_NE(fresh.find("T: again\n"), std::string::npos) << fresh;
    logs::setDirectory({});
  }
}

TEST(LogTest, anUnwritableLogLosesItsLinesAndIsToldOfOnceWhenItFailsAndOnceWhenItWorks) {
  test::TempDir dir;
  auto lines = eventLines().subscribe();
  logs::setDirectory(dir / "not yet");
  // The folder does not exist yet, so these writes fail and their lines are not kept.
  for (int i = 0; i < 3; ++i) logs::writeDeadLog("T", "lost " + std::to_string(i));
  logs::writeTaskLog("T", "lost too");
  std::filesystem::create_directory(dir / "not yet");
  logs::writeDeadLog("T", "kept");
  logs::writeDeadLog("T", "kept again");
  logs::setDirectory({});

  std::vector<std::string> told;
  for (const EventLine& line : lines->take()) told.push_back(line.text);
  const std::string dead = (dir / "not yet" / logs::kDeadLogName).string();
  const std::string task = (dir / "not yet" / logs::kTaskLogName).string();
  const std::string lost =
      ": No such file or directory (its lines are lost until it can be written again)";
  // The line telling of dead.log goes to task.log, which fails as well and says so once; the
  // lines after that add nothing until the folder is back.
  EXPECT_EQ(told, (std::vector<std::string>{"cannot write " + dead + lost,
                                            "cannot write " + task + lost,
                                            dead + " is written again",
                                            task + " is written again"}));
  const std::string kept = readFile(dir / "not yet" / logs::kDeadLogName);
  EXPECT_EQ(kept.find("lost"), std::string::npos);
  EXPECT_NE(kept.find("T: kept again\n"), std::string::npos) << kept;
}

}  // namespace
}  // namespace mivel
