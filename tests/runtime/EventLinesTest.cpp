/*
 * EventLines numbers each posted line and hands it to every subscriber that subscribed before the
 * post, and it also keeps a bounded history. Each subscriber has its own bounded queue and a wait
 * that reports when lines are pending. When the queue is full, the oldest lines are dropped and
 * counted, so posting never waits on a slow reader. Lines posted from several threads reach a
 * reader once each, in number order. A channel made with the default constructor also writes each
 * stamped line to task.log in the current folder, which is why the last test runs in a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/EventLines.h"
#include "support/InTempFolder.h"

namespace mivel {
namespace {

std::vector<std::string> texts(const std::vector<EventLine>& lines) {
  std::vector<std::string> result;
  for (const EventLine& line : lines) result.push_back(line.text);
  return result;
}

TEST(EventLinesTest, everySubscriberGetsTheLinesPostedSinceItSubscribed) {
  EventLines channel(false);
  channel.post("before");
  auto first = channel.subscribe();
  channel.post("one");
  auto second = channel.subscribe();
  // The second subscriber came after "one", so nothing is pending for it yet.
  EXPECT_FALSE(second->waitFor(0));
  channel.post("two", true);

  EXPECT_TRUE(first->waitFor(0));
  std::vector<EventLine> lines = first->take();
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(lines[0].detail);
  EXPECT_TRUE(lines[1].detail);
  EXPECT_EQ(lines[1].number, lines[0].number + 1);
  EXPECT_FALSE(first->waitFor(0)) << "taking empties the queue and quiets the descriptor";
  EXPECT_EQ(texts(second->take()), (std::vector<std::string>{"two"}));
  EXPECT_EQ(texts(channel.recent()), (std::vector<std::string>{"before", "one", "two"}));

  // Dropping a subscription must not stop later posts from reaching the others.
  second.reset();
  channel.post("three");
  EXPECT_EQ(texts(first->take()), (std::vector<std::string>{"three"}));
}

TEST(EventLinesTest, aReaderThatNeverTakesLosesItsOldestLinesNotThePostersTime) {
  // The history holds 3 lines and the subscriber's queue holds 2. After four posts the reader has
  // c and d with 2 dropped, and the history has b, c and d.
  EventLines channel(false, 3);
  auto slow = channel.subscribe(2);
  for (const char* text : {"a", "b", "c", "d"}) channel.post(text);
  EXPECT_EQ(texts(slow->take()), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(slow->dropped(), 2u);
  EXPECT_EQ(texts(channel.recent()), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(EventLinesTest, linesPostedFromManyThreadsArriveOnceEachInNumberOrder) {
  EventLines channel(false);
  // The capacity is far above the 2000 lines, so nothing is dropped and every number must be
  // present.
  auto reader = channel.subscribe(100000);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&channel, t] {
      for (int i = 0; i < 500; ++i) channel.post(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  std::vector<EventLine> lines;
  while (lines.size() < 2000) {
    // The wait bound ends the loop instead of hanging if lines are missing; the ASSERT below then
    // reports the shortfall.
    if (!reader->waitFor(5000)) break;
    for (EventLine& line : reader->take()) lines.push_back(std::move(line));
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_EQ(lines.size(), 2000u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].number, lines[i - 1].number + 1);
}

class EventLinesLogTest : public ::testing::Test, public test::InTempFolder {};

TEST_F(EventLinesLogTest, aLineIsStampedAndWrittenToTheTaskLog) {
  EventLines channel;
  auto reader = channel.subscribe();
  channel.post("found 3 keys for 'concert'");
  std::vector<EventLine> lines = reader->take();
  ASSERT_EQ(lines.size(), 1u);
  // "YYYY-MM-DD HH:MM:SS text"
  const std::string stamped = lines[0].stamped();
  // The stamp is 19 characters plus one space, making 20. Index 4 is the dash after the year, and
  // index 13 is the colon after the hour.
  ASSERT_EQ(stamped.size(), 20 + lines[0].text.size());
  EXPECT_EQ(stamped[4], '-');
  EXPECT_EQ(stamped[13], ':');
  EXPECT_EQ(stamped.substr(20), "found 3 keys for 'concert'");

  std::ifstream log(dir / "task.log");
  std::stringstream content;
  content << log.rdbuf();
  // The search requires only ": " before the text and a newline after it, not a particular stamp.
  EXPECT_NE(content.str().find(": found 3 keys for 'concert'\n"), std::string::npos);
}

}  // namespace
}  // namespace mivel
