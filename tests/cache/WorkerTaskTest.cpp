/*
 * Tests the download side's building blocks: a worker thread's progress, speed and stop path, the
 * Distributor that ranks and paces one source, the DownloadItem that tracks one wanted file, and
 * the DownloadList that keeps items by hash. The worker tests run a CountingWorker, whose work()
 * loops, calling checkStop() between blocks, so a stop request ends it as the "terminate event"
 * failure. Progress and speed are given explicit seconds through addProgressAt and speedAt, so the
 * window arithmetic is checked without a real clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cache/Distributor.h"
#include "cache/DownloadItem.h"
#include "cache/DownloadList.h"
#include "cache/WorkerTask.h"
#include "runtime/Numbers.h"
#include "runtime/TaskResource.h"
#include "runtime/WorkerTable.h"
#include "support/Eventually.h"

namespace mivel {
namespace {

// A worker that counts blocks until it is told to stop, or fails on request.
class CountingWorker : public WorkerTask {
 public:
  using WorkerTask::hideLinkRate;
  using WorkerTask::showLinkRate;
  using WorkerTask::WorkerTask;
  std::string typeName() const override { return "Counting"; }
  // Atomic because the test thread reads it while the worker thread increments it.
  std::atomic<int> blocks = 0;
  bool fail = false;

 protected:
  int32_t work() override {
    // Throwing before the loop lets a test check that an exception's message becomes
    // errorMessage() and the result code becomes -1.
    if (fail) throw Exception("disk on fire");
    for (;;) {
      ++blocks;
      // The loop has no exit of its own; it ends only through checkStop, and the tests expect that
      // exit to report "terminate event".
      checkStop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST(WorkerTaskTest, ProgressPercentAndSpeedWindow) {
  auto resource = std::make_shared<TaskResource>();
  CountingWorker worker(resource);
  // With no total set, percent reports 100 rather than dividing by zero.
  EXPECT_EQ(worker.percent(), 100u);  // nothing known to do
  worker.setTotal(3);
  worker.addProgressAt(1, 1000);
  // 1 of 3 done: 100 / 3 truncates to 33.
  EXPECT_EQ(worker.percent(), 33u);
  // A window that starts in this very second has no speed yet.
  EXPECT_EQ(worker.speedAt(1000), 0u);
  worker.addProgressAt(1, 1010);
  // Integer division rounds 2 / 10 down to 0.
  EXPECT_EQ(worker.speedAt(1010), 0u);  // 2 bytes over 10 s
  // Asked at 1001, the same 2 bytes span one second, giving 2.
  EXPECT_EQ(worker.speedAt(1001), 2u);
  // 25 s after the window start a new window holds only the new amount.
  worker.addProgressAt(100, 1025);
  // The new window starts at 1025, so 100 bytes over 1035 - 1025 = 10 seconds is 10.
  EXPECT_EQ(worker.speedAt(1035), 10u);
  // The total done keeps every amount, 1 + 1 + 100, even though the speed window was restarted.
  EXPECT_EQ(worker.done(), 102u);
  worker.setTotal(50);
  // percent is not capped at 100: 102 * 100 / 50 = 204.
  EXPECT_EQ(worker.percent(), 204u);

  // While blocks go over a link, the link's rate is the speed; then the window's again.
  CountingWorker idle(resource);
  EXPECT_EQ(idle.speed(), 0u);
  idle.showLinkRate(5000);
  EXPECT_EQ(idle.speed(), 5000u);
  // A link rate of 0 reads as 0; it does not fall back to the window.
  idle.showLinkRate(0);
  EXPECT_EQ(idle.speed(), 0u);
  idle.showLinkRate(7000);
  // hideLinkRate drops the shown rate, so speed comes from the window again, which is empty for
  // this worker.
  idle.hideLinkRate();
  EXPECT_EQ(idle.speed(), 0u);
}

TEST(WorkerTaskTest, StopThroughTheTableEndsWithTerminateEvent) {
  auto resource = std::make_shared<TaskResource>();
  // The lock is created in the resource before the table that uses it is built.
  resource->locks().create(kUploaderTableLock);
  WorkerTable<CountingWorker> table(resource->locks(), kUploaderTableLock);
  auto worker = std::make_shared<CountingWorker>(resource);
  worker->start();
  table.add(worker->workerNumber(), worker);
  // Waiting for several counted blocks makes sure the stop meets a loop that is already running.
  ASSERT_TRUE(test::eventually([&] { return worker->blocks > 3; }, std::chrono::seconds(20)));
  worker->requestStop();
  worker->join();
  EXPECT_EQ(worker->resultCode(), -1);
  EXPECT_EQ(worker->errorMessage(), "terminate event");
  // The stop is recorded as a bit on the table's stop flags under this worker's number.
  EXPECT_EQ(table.stopFlags().bits(worker->workerNumber()), 1u) << "raised on the table's flag";
  table.remove(worker->workerNumber());
  EXPECT_EQ(table.count(), 0u);
}

TEST(WorkerTaskTest, RemovingARunningWorkerStopsItAndAFailureKeepsItsMessage) {
  auto resource = std::make_shared<TaskResource>();
  resource->locks().create(kEncoderTableLock);
  WorkerTable<CountingWorker> table(resource->locks(), kEncoderTableLock);
  auto running = std::make_shared<CountingWorker>(resource);
  running->start();
  table.add(running->workerNumber(), running);
  // remove stops and joins a running worker itself: the state is kEnded right after, with no join
  // here.
  table.remove(running->workerNumber());
  EXPECT_EQ(running->state(), Thread::kEnded);
  EXPECT_EQ(running->errorMessage(), "terminate event");

  auto failing = std::make_shared<CountingWorker>(resource);
  failing->fail = true;
  failing->start();
  failing->join();
  EXPECT_EQ(failing->resultCode(), -1);
  EXPECT_EQ(failing->errorMessage(), "disk on fire");
}

TEST(DistributorTest, PriorityFreshnessAndClamping) {
  Distributor source(SourceNode{0x7F000001, 4000});
  // A new source starts at 256, one above the 0..255 range setPriority allows, so it outranks
  // every rated source.
  EXPECT_EQ(source.priority(), 256);
  source.acquire();
  // Acquiring a source drops its priority to 0.
  EXPECT_EQ(source.priority(), 0);
  EXPECT_TRUE(source.inUse());
  source.release();
  EXPECT_FALSE(source.inUse());
  // A release with no matching acquire throws.
  EXPECT_THROW(source.release(), Error);

  Distributor other(SourceNode{0x7F000001, 4001});
  other.setPriority(300);
  // setPriority clamps into 0..255, both above and below.
  EXPECT_EQ(other.priority(), 255);
  other.setPriority(-5);
  EXPECT_EQ(other.priority(), 0);
  Distributor fresh(SourceNode{1, 1});
  Distributor rated(SourceNode{2, 2});
  rated.setPriority(10);
  // Higher priority sorts first: 256 against 10 gives a negative result.
  EXPECT_LT(fresh.compare(rated), 0);  // fresh sorts first
  EXPECT_GT(rated.compare(fresh), 0);
}

TEST(DistributorTest, WaitingEndsWhenTheDeadlinePasses) {
  Distributor source(SourceNode{1, 2});
  EXPECT_TRUE(source.isIdle());
  source.setWaiting();
  source.setDeadline(10, 1000);
  EXPECT_TRUE(source.isWaiting(1005));
  // setDeadline(10, 1000) puts the deadline at 1010, so at 1004 there are 6 seconds left.
  EXPECT_EQ(source.remaining(1004), 6);
  EXPECT_FALSE(source.isActive(1010));  // not past yet
  // The wait ends only strictly past the deadline: at 1010 it still waits, at 1011 it is active.
  EXPECT_TRUE(source.isActive(1011));
  EXPECT_FALSE(source.isWaiting(1011));

  Distributor late(SourceNode{1, 3});
  late.setWaiting();
  late.setDeadline(10, 1000);
  EXPECT_EQ(late.remaining(1020), 0);
  // remaining past the deadline returns 0 rather than a negative count, and that call moves the
  // source to kActive.
  EXPECT_EQ(late.state(), Distributor::kActive);
}

TEST(DistributorTest, AFailedSourceRestsLongerEachTimeUntilARunGoesWell) {
  Distributor source(SourceNode{1, 4});
  // retryDue needs a pending backOff, so an idle source with none is never due.
  EXPECT_FALSE(source.retryDue(1000)) << "an idle source that never failed is not retried";
  int64_t now = 1000;
  // The pause doubles from 30 seconds on each backOff and caps at 600; each pause counts from the
  // time passed to backOff.
  for (int64_t pause : {30, 60, 120, 240, 480, 600, 600}) {
    source.setIdle();
    source.backOff(now);
    EXPECT_FALSE(source.retryDue(now + pause - 1)) << pause;
    EXPECT_TRUE(source.retryDue(now + pause)) << pause;
    now += pause;
  }
  source.setActive();
  EXPECT_FALSE(source.retryDue(now)) << "only an idle source waits for its retry";
  source.clearBackOff();
  source.setIdle();
  source.backOff(now);
  // clearBackOff restarts the sequence, so the next pause is 30 again.
  EXPECT_EQ(source.retryAt(), now + 30);
}

TEST(DownloadItemTest, RequestLimitSourcesCountsAndBlocks) {
  // 65536 * 3 + 1 bytes needs a fourth block for the last byte, because the block count rounds up.
  DownloadItem item(std::vector<uint8_t>(16, 0xAB), 65536 * 3 + 1, "");
  item.fillName("some/folder/file.bin");
  EXPECT_EQ(item.name(), "file.bin");
  item.fillName("other.bin");
  // Only the first fillName takes effect, and it keeps the part after the last slash.
  EXPECT_EQ(item.name(), "file.bin");
  EXPECT_EQ(item.blockCount(), 4u);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "ab";
  // hashText gives the 16 hash bytes as lowercase hex, two characters each.
  EXPECT_EQ(item.hashText(), hex);

  EXPECT_EQ(item.requestLimit(), 64u);
  item.setRequestLimit(1000);
  // setRequestLimit clamps to 512.
  EXPECT_EQ(item.requestLimit(), 512u);
  item.resetRequestLimit();
  for (int i = 0; i < 4; ++i) item.doubleRequestLimit();
  // From the default 64, four doublings give 128, 256, 512, 512, so the cap holds.
  EXPECT_EQ(item.requestLimit(), 512u);
  item.doubleRequestLimit();
  EXPECT_EQ(item.requestLimit(), 512u);

  EXPECT_TRUE(item.addSource(SourceNode{0x0A000001, 3129}));
  // The same address and port is refused as a duplicate; a different port is a new source.
  EXPECT_FALSE(item.addSource(SourceNode{0x0A000001, 3129}));
  EXPECT_TRUE(item.addSource(SourceNode{0x0A000001, 3130}));
  EXPECT_EQ(item.sourceCount(), 2u);
  // The key holds the address in the high 32 bits and the port in the low 32: 3129 is 0xC39.
  EXPECT_EQ(DownloadItem::sourceKey(SourceNode{0x0A000001, 3129}), 0x0A00000100000C39u);
  item.removeSource(SourceNode{0x0A000001, 3130});
  EXPECT_EQ(item.sourceCount(), 1u);

  item.markBlock(0);
  item.markBlock(3);
  // Block 9 lies past the four blocks, so markBlock ignores it.
  item.markBlock(9);  // past the file: not counted
  EXPECT_EQ(item.presentBlocks(), 2u);

  EXPECT_EQ(item.countDown(), 255);
  EXPECT_EQ(item.countDown(), 254);
  item.setFinished();
  EXPECT_TRUE(item.finished());
  // Finishing sets the counter that countDown lowers to 0.
  EXPECT_EQ(item.countdown(), 0);

  item.addUser();
  EXPECT_TRUE(item.inUse());
  item.releaseUser();
  // Releasing more users than were added throws.
  EXPECT_THROW(item.releaseUser(), Error);
}

TEST(DownloadItemTest, SourcesAreBoundedAndAFailedOneMakesRoomForANewOne) {
  // Any node may send keys naming any address for a wanted hash.
  DownloadItem item(std::vector<uint8_t>(16, 1), 65536, "x");
  uint32_t added = 0;
  // Three times the bound in distinct addresses is offered, but only kMaxSources are accepted and
  // the rest are dropped.
  for (uint32_t n = 0; n < 3 * DownloadItem::kMaxSources; ++n) {
    if (item.addSource(SourceNode{0x0A000000 + n, 3129})) ++added;
  }
  EXPECT_EQ(added, DownloadItem::kMaxSources);
  EXPECT_EQ(item.sourceCount(), DownloadItem::kMaxSources);

  // Untried sources stay; one that was tried and refused gives way.
  const SourceNode fresh{0x0B000001, 3129};
  // A full list turns a new source away while every source in it is still untried.
  EXPECT_FALSE(item.addSource(fresh));
  auto refused = item.sources().front();
  refused->acquire();
  refused->release();
  refused->setPriority(0);
  refused->setIdle();
  // A source that was acquired, released, rated 0 and left idle is evicted to make room, so the
  // count stays at the bound.
  EXPECT_TRUE(item.addSource(fresh));
  EXPECT_EQ(item.sourceCount(), DownloadItem::kMaxSources);
  EXPECT_TRUE(item.findSource(fresh));
  EXPECT_FALSE(item.findSource(refused->owner()));
}

TEST(DownloadItemTest, AFailedCheckStartsTheFileOverAndShowsUntilBlocksComeInAgain) {
  using State = DownloadItem::State;
  DownloadItem item(std::vector<uint8_t>(16, 2), 2 * 65536, "x");
  const SourceNode liar{0x0A000001, 3129}, other{0x0A000002, 3129};
  item.markBlock(0);
  item.markBlock(1);
  item.noteServed(liar);
  item.noteServed(liar);
  item.noteServed(other);
  // servedBy lists each source once, in the order it first served.
  EXPECT_EQ(item.servedBy(), (std::vector<SourceNode>{liar, other}));
  item.setFinished();
  EXPECT_EQ(item.state(), State::kDecoding);

  // failCheck returns who served the failed attempt, then clears the blocks and the served list
  // and counts one failure.
  EXPECT_EQ(item.failCheck(), (std::vector<SourceNode>{liar, other}));
  EXPECT_EQ(item.checkFailures(), 1u);
  EXPECT_FALSE(item.finished());
  EXPECT_EQ(item.presentBlocks(), 0u) << "the blocks are gone";
  EXPECT_TRUE(item.servedBy().empty()) << "the next attempt starts with no one to blame";
  EXPECT_EQ(item.state(), State::kFailed);
  item.addUser();
  // While a user holds the item, it reads as downloading.
  EXPECT_EQ(item.state(), State::kDownloading);
  item.releaseUser();
  // releaseUser goes back to kFailed when no block was served during the run.
  EXPECT_EQ(item.state(), State::kFailed) << "a run that brought nothing changes nothing";
  item.noteServed(other);
  // One served block moves the item from kFailed to kWaiting, but the failure count stays.
  EXPECT_EQ(item.state(), State::kWaiting);
  EXPECT_EQ(item.checkFailures(), 1u) << "still fetched one source at a time";
}

TEST(DownloadListTest, ItemsAreFoundByHashAndReplaced) {
  SemaphoreResource locks;
  locks.create(kDownloadListLock);
  DownloadList list(locks, kDownloadListLock);
  std::vector<uint8_t> hash(16, 0x01);
  list.addItem(std::make_shared<DownloadItem>(hash, 10, "a"));
  list.addItem(std::make_shared<DownloadItem>(hash, 10, "b"));
  // A second item with the same hash replaces the first instead of being added, so find returns
  // the later "b".
  EXPECT_EQ(list.count(), 1u);
  ASSERT_NE(list.find(hash), nullptr);
  EXPECT_EQ(list.find(hash)->name(), "b");
  EXPECT_EQ(list.find(std::vector<uint8_t>(16, 0x02)), nullptr);
}

}  // namespace
}  // namespace mivel
