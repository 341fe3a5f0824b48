/*
 * Drives KeyTask, which stores received keys in the shared key table, ages them on timer mails,
 * and puts this node's completed cached files into the table as its own keys. The fixture
 * registers mail boxes and locks, sets this node's address and port, builds the key and cache
 * header tables on files in a temporary folder, and builds the task last because it reaches them
 * through the environment. Tests feed mails straight to handleMail and check the table and the
 * task log; one runs code as a task to read the timer registrations the constructor queued.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cache/CacheHeaderTable.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/MessageTimer.h"
#include "search/KeyTask.h"
#include "support/InTempFolder.h"
#include "support/TaskHarness.h"
#include "values/Configuration.h"
#include "values/Variant.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;

// Every key from this helper has the same size and address, so keys differ only by hash, name and
// timer.
std::shared_ptr<NyKeyInformation> key(const std::string& name, uint16_t timer) {
  auto k = std::make_shared<NyKeyInformation>();
  k->setHash(md5(name));
  k->setName(name);
  k->setTimer(timer);
  k->setSize(1000);
  k->setKey_address(0x0A000001);
  k->setKey_port(4000);
  return k;
}

// Builds a timer tick mail; tag 0 is the 30-second ageing timer and tag 1 the 60-second own-keys
// timer, as the registration test expects.
Mail tick(int64_t tag) {
  return Mail(kTimerTickMail, std::make_shared<VLong>(tag));
}

class KeyTaskTest : public ::testing::Test, public test::InTempFolder {
 protected:
  KeyTaskTest() {
    // Boxes 0 to 20 and every lock must exist before the tables and the task that use them are
    // built.
    for (uint32_t box = 0; box <= 20; ++box) resource_->mails().registerBox(box);
    for (uint32_t lock = 0; lock < kLockCount; ++lock) resource_->locks().create(lock);
    configuration_->setOwnAddress(0xC0A80005);
    configuration_->setListeningPort(3129);
    environment_.setConfiguration(configuration_);
    keyTable_ = std::make_shared<KeyTable>((dir / "keytable.db").string(), resource_->locks(),
                                           kKeyTableLock);
    environment_.setKeyTable(keyTable_);
    cacheTable_ = std::make_shared<CacheHeaderTable>((dir / "index.db").string(),
                                                     resource_->locks(), kCacheHeaderTableLock);
    environment_.setCacheHeaderTable(cacheTable_);
    task_ = std::make_unique<KeyTask>(environment_, resource_);
  }

  std::string taskLogText() {
    std::ifstream in(dir / logs::kTaskLogName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Counts overlapping hits too, since each search resumes one byte after the last hit.
  static size_t occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  // completed 1 marks a fully cached file; only such entries become own keys, as "partial.avi"
  // shows in the start-up test.
  void addCached(const std::string& name, uint8_t completed) {
    CacheHeader h;
    h.hash = md5(name);
    h.size = 70000;
    h.name = name;
    h.completed = completed;
    cacheTable_->insert(h);
  }

  std::shared_ptr<TaskResource> resource_ = std::make_shared<TaskResource>();
  std::shared_ptr<Configuration> configuration_ = std::make_shared<Configuration>();
  Environment environment_;
  std::shared_ptr<KeyTable> keyTable_;
  std::shared_ptr<CacheHeaderTable> cacheTable_;
  std::unique_ptr<KeyTask> task_;
};

// The constructor queues two repeating registrations to the timer task, period 30 with tag 0 and
// period 60 with tag 1, both aimed at box 13.
TEST_F(KeyTaskTest, registersAnAgeingAndAnOwnKeysTimer) {
  ASSERT_EQ(resource_->mails().length(kTimerTaskNumber), 2u);
  std::vector<std::pair<int32_t, int64_t>> timers;
  test::runAsTask(resource_, [&] {
    for (int i = 0; i < 2; ++i) {
      Mail mail = resource_->mails().receive(kTimerTaskNumber);
      EXPECT_EQ(mail.kind(), static_cast<uint32_t>(kRegisterTimerMail));
      EXPECT_EQ(mail.source(), 14u);
      auto timer = mail.bodyAs<MessageTimer>();
      EXPECT_EQ(timer->destination(), 13u);
      EXPECT_NE(timer->oneShot(), 1);
      timers.emplace_back(timer->period(),
                          std::dynamic_pointer_cast<VLong>(timer->tag())->toLong());
    }
    return 0;
  });
  EXPECT_EQ(timers, (std::vector<std::pair<int32_t, int64_t>>{{30, 0}, {60, 1}}));
}

// Over the limit, the task removes half the limit, closest to expiry first, and logs the limit and
// the clear once each. With limit 10, keys 101 to 111 lose 5 and keep 106 to 111; 10 keys only
// reach the limit, so nothing is removed or logged.
TEST_F(KeyTaskTest, overTheLimitTheKeysClosestToExpiryAreTrimmedToHalfTheLimit) {
  struct Case {
    int count;
    size_t left;
    bool trimmed;
  };
  for (Case c : {Case{11, 6, true}, Case{10, 10, false}}) {
    SCOPED_TRACE(c.count);
    keyTable_->clear();
    // Removing the log file makes the counts below see only this case's lines.
    std::filesystem::remove(dir / logs::kTaskLogName);
    configuration_->setKeyLimit(10);
    KeyList keys;
    for (int i = 1; i <= c.count; ++i)
      keys.push_back(key("file" + std::to_string(i) + ".txt", 100 + i));
    task_->addKeys(keys);
    ASSERT_EQ(keyTable_->length(), c.left);
    for (const auto& k : keyTable_->searchWords("file", 100)) {
      EXPECT_GT(k->timer(), 100 + c.count - c.left) << "only the longest-lived keys stay";
    }
    std::string log = taskLogText();
    EXPECT_EQ(occurrences(log, "KeyTask: キー限界"), c.trimmed ? 1u : 0u) << log;
    EXPECT_EQ(occurrences(log, "KeyTask: キークリア"), c.trimmed ? 1u : 0u) << log;
  }
}

// With limit 10 the table holds the own key, the real one, then each five-key round: 7 rows, then
// 12, trimmed by 5 from the hostile share, and the same twice more, leaving 5 flood keys with
// 65535 capped to 1800. The fake has another size, so it cannot refresh the real row.
TEST_F(KeyTaskTest, aPeerFloodingPastTheLimitPushesOutItsOwnKeysOnly) {
  constexpr uint32_t kHonest = 0x0A000001;
  constexpr uint32_t kHostile = 0x0A000002;
  configuration_->setKeyLimit(10);
  addCached("mine.avi", 1);
  task_->initialize();
  auto real = key("real.ogg", 1500);
  auto deliver = [&](uint32_t source, KeyList keys) {
    EXPECT_EQ(task_->handleMail(Mail(kKeysMail, std::make_shared<ReceivedKeyBox>(keys, source))),
              0);
  };
  deliver(kHonest, {real});
  // Four rounds of five keys, each past the limit from the second on, then the real file's
  // hash with another size.
  for (int round = 0; round < 4; ++round) {
    KeyList flood;
    for (int i = 0; i < 5; ++i) {
      flood.push_back(key("flood" + std::to_string(round) + "-" + std::to_string(i), 65535));
    }
    deliver(kHostile, flood);
  }
  auto fake = key("real.ogg", 65535);
  fake->setSize(999);
  deliver(kHostile, {fake});
  deliver(kHostile, {fake});

  KeyList rows = keyTable_->searchHash(real->hash(), 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0], *real) << "the first key of the file stays as it came";
  EXPECT_EQ(keyTable_->searchWords("mine", 5).size(), 1u) << "and this node's own";
  const KeyList flood = keyTable_->searchWords("flood", 100);
  EXPECT_EQ(flood.size(), 5u) << "the flood went down by half the limit at every overflow";
  for (const auto& k : flood) EXPECT_EQ(k->timer(), 1800);

  // A peer alone still fills the table: the overflow takes its keys closest to expiry.
  keyTable_->clear();
  // Rounds bring timers 100 to 103; the third and fourth each raise the table to 15, and each trim
  // of 5 takes the lowest timers, 100 then 101, leaving 102 and 103.
  for (int round = 0; round < 4; ++round) {
    KeyList keys;
    for (int i = 0; i < 5; ++i) {
      keys.push_back(key("only" + std::to_string(round) + "-" + std::to_string(i),
                         static_cast<uint16_t>(100 + round)));
    }
    deliver(kHostile, keys);
  }
  EXPECT_EQ(keyTable_->length(), 10u);
  for (const auto& k : keyTable_->searchWords("only", 100)) EXPECT_GE(k->timer(), 102);
}

// A holder thread keeps the key table's lock until released. The empty mail must finish within 10
// seconds; release comes before join and get so a call stuck on the lock still ends and the test
// reports rather than hangs.
TEST_F(KeyTaskTest, anEmptyListTakesNoLock) {
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = keyTable_->hold();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto done = std::async(std::launch::async,
                         [&] { task_->handleMail(Mail(kKeysMail, std::make_shared<KeyBox>())); });
  bool finished = done.wait_for(10s) == std::future_status::ready;
  release.set_value();
  holder.join();
  done.get();
  EXPECT_TRUE(finished) << "the empty list waited for the key table's lock";
}

// The first tick takes 30 from each timer, so 29 goes and 1500 becomes 1470.
TEST_F(KeyTaskTest, keysInAMailAreStoredAndAgedEveryThirtySeconds) {
  auto box = std::make_shared<KeyBox>(KeyList{key("short.txt", 29), key("long.txt", 1500)});
  EXPECT_EQ(task_->handleMail(Mail(kKeysMail, box)), 0);
  ASSERT_EQ(keyTable_->length(), 2u);

  task_->handleMail(tick(0));
  auto left = keyTable_->searchWords("txt", 10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->name(), "long.txt");
  for (int beat = 2; beat <= 49; ++beat) task_->handleMail(tick(0));
  EXPECT_EQ(keyTable_->length(), 1u) << "1500 lives through 49 beats";
  task_->handleMail(tick(0));
  EXPECT_EQ(keyTable_->length(), 0u) << "and runs out at the 50th";
}

// initialize drops the stale key and adds each completed cache entry as a key with this node's
// configured address and port, version 5, and a timer from 1500 up to but below 1800. After a
// clear, a tick with tag 1 puts the own key back.
TEST_F(KeyTaskTest, ownKeysAreInTheTableFromTheStartAndAnnouncedEveryMinute) {
  keyTable_->addKeyArray({key("stale.txt", 900)});
  addCached("mine.avi", 1);
  addCached("partial.avi", 0);
  task_->initialize();
  auto keys = keyTable_->searchWords("avi", 10);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]->name(), "mine.avi");
  EXPECT_EQ(keys[0]->key_address(), 0xC0A80005u);
  EXPECT_EQ(keys[0]->key_port(), 3129);
  EXPECT_EQ(keys[0]->key_version(), 5);
  EXPECT_GE(keys[0]->timer(), 1500);
  EXPECT_LT(keys[0]->timer(), 1800);
  EXPECT_EQ(keyTable_->length(), 1u) << "start-up empties the table first";

  keyTable_->clear();
  task_->handleMail(tick(1));
  EXPECT_EQ(keyTable_->searchWords("mine", 10).size(), 1u);
}

// A key mail whose body is not a key box, a query mail and a tick with an unknown tag are each
// answered with 0 and store nothing.
TEST_F(KeyTaskTest, stopsOnKindEightAndIgnoresMailsItDoesNotKnow) {
  EXPECT_EQ(task_->handleMail(Mail(kTerminateMail)), kTerminate);
  EXPECT_EQ(task_->handleMail(Mail(kKeysMail, std::make_shared<VLong>(3))), 0);
  EXPECT_EQ(
      task_->handleMail(Mail(kQueryMail, std::make_shared<KeyBox>(KeyList{key("a.txt", 50)}))), 0);
  EXPECT_EQ(task_->handleMail(tick(7)), 0);
  EXPECT_EQ(keyTable_->length(), 0u);
}

}  // namespace
}  // namespace mivel
