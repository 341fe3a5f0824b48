/*
 * Exercises the platform layer through its public calls: converting text between UTF-8 and the
 * CP932 multi-byte form, running a Thread body either on its own OS thread or on the caller's, and
 * formatting the English log timestamp. Each test builds its own objects, so the only state they
 * share is the per-thread answer of Thread::current().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "platform/AutoResetEvent.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Thread.h"

namespace mivel {
namespace {

TEST(CodePageTest, japaneseTextsRoundTripThroughCp932) {
  const std::string name = "【合法】ポエム.txt";
  std::string wire = toMultiByte(name);
  EXPECT_NE(wire, name);
  // The opening bracket is a two-byte character in CP932, so the first two wire bytes are the
  // whole of it.
  EXPECT_EQ(wire.substr(0, 2), "\x81\x79") << "【 is 81 79 in CP932";
  EXPECT_EQ(fromMultiByte(wire), name);
  EXPECT_EQ(toMultiByte("plain.zip"), "plain.zip");
  EXPECT_EQ(toMultiByte(""), "");
}

TEST(CodePageTest, unconvertibleTextsThrow) {
  EXPECT_THROW(toMultiByte("\xF0\x9F\x98\x80"), CodePageError) << "an emoji has no CP932 form";
  EXPECT_THROW(toMultiByte("\xFF\xFE"), CodePageError) << "not UTF-8";
  EXPECT_THROW(fromMultiByte("\x81"), CodePageError) << "a lead byte without its trail";
}

TEST(ThreadTest, runsJoinsWithTimeOutAndKnowsItself) {
  AutoResetEvent go;
  std::atomic<bool> sawItself{false};
  FunctionThread thread([&]() -> int {
    // Both threads touch this flag, hence the atomic; it is set before the wait so the main thread
    // can read it once the join has succeeded.
    sawItself = Thread::current() != nullptr && Thread::current()->isCurrent();
    go.wait();
    return 7;
  });
  EXPECT_EQ(thread.state(), Thread::kNotStarted);
  thread.start();
  EXPECT_NE(thread.osThreadId(), 0u);
  EXPECT_EQ(thread.state(), Thread::kRunning);
  // The body is parked on the event, so a 20 ms join must time out and return false while the
  // thread keeps running.
  EXPECT_FALSE(thread.join(20));
  go.signal();
  EXPECT_TRUE(thread.join(5000));
  EXPECT_EQ(thread.state(), Thread::kEnded);
  EXPECT_EQ(thread.result(), 7);
  EXPECT_TRUE(sawItself);
  EXPECT_EQ(Thread::current(), nullptr) << "the test's own thread is not one of ours";
}

TEST(ThreadTest, runsOnTheCallingThreadAsItselfAndOnlyOnce) {
  const uint32_t caller = Thread::currentOsThreadId();
  int runs = 0;
  bool sawItself = false;
  FunctionThread thread([&]() -> int {
    ++runs;
    sawItself = Thread::current() != nullptr && Thread::current()->isCurrent();
    return Thread::currentOsThreadId() == caller ? 3 : 4;
  });
  thread.runOnCallingThread();
  EXPECT_EQ(thread.result(), 3) << "the body ran here, not on a thread of its own";
  EXPECT_TRUE(sawItself);
  EXPECT_EQ(thread.state(), Thread::kEnded);
  EXPECT_EQ(Thread::current(), nullptr) << "the caller is itself again afterwards";
  // A second run on the caller, and then start and join, must not run the body again, so runs
  // stays at 1.
  thread.runOnCallingThread();
  thread.start();
  thread.join();
  EXPECT_EQ(runs, 1);
}

TEST(ClockTest, logTimestampHasTheFixedEnglishShape) {
  // Time zero is shown in the local zone, so west of GMT it falls on the last day of the year
  // before; the pattern therefore allows either year, month and weekday, with any signed
  // four-digit offset.
  std::string stamp = logTimestamp(0);
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex("(Thu|Wed|Fri) (Jan|Dec) \\d{2} \\d{2}:\\d{2}:\\d{2} GMT[+-]\\d{4} 19(70|69)")))
      << stamp;
}

}  // namespace
}  // namespace mivel
