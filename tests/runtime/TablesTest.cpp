/*
 * Tests the table and lock pieces of the runtime: Locker, a keyed table guarded by one numbered
 * lock taken from a SemaphoreResource; the debug-only lock-order check on NumberedLock;
 * WorkerTable, which stops and joins its workers through per-thread stop flags; and
 * ThreadSingleton's per-thread Environment. Each test creates the numbered lock in its
 * SemaphoreResource before building a table on that number, and the table takes that lock for its
 * own work and for the guards returned by hold and tryHold.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/Clock.h"
#include "runtime/Environment.h"
#include "runtime/Locker.h"
#include "runtime/Numbers.h"
#include "runtime/WorkerTable.h"

namespace mivel {
namespace {

// Records which keys a subclass's remove saw, to check that clear goes through it.
class RecordingTable : public Locker<int, std::string> {
 public:
  using Locker::Locker;
  // The key is recorded before the base remove runs, so the list also shows keys that were absent
  // and calls that clear makes through this override.
  void remove(const int& key) override {
    removed.push_back(key);
    Locker::remove(key);
  }
  std::vector<int> removed;
};

// Key 2 is added twice, so the count is 2 and the later value "c" replaces "b".
TEST(LockerTest, keepsOneValuePerKeyAndClearRemovesEachKey) {
  SemaphoreResource locks;
  locks.create(1);
  RecordingTable table(locks, 1);
  table.add(2, "b");
  table.add(1, "a");
  table.add(2, "c");
  EXPECT_EQ(table.count(), 2u);
  EXPECT_EQ(table.get(2), "c");
  EXPECT_TRUE(table.contains(1));
  EXPECT_THROW(table.get(9), NotFound);
  table.remove(9);  // absent keys are no error
  {
    // While the guard lives, this thread may take the same lock again, so empty and keys below do
    // not deadlock.
    auto guard = table.hold();
    EXPECT_FALSE(table.empty(true));
    EXPECT_EQ(table.keys(), (std::vector<int>{1, 2}));  // re-entrant under the held lock
  }
  table.clear();
  // 9 comes from the explicit remove above; clear then removes 1 and 2 in the order keys returned
  // them, one call each.
  EXPECT_EQ(table.removed, (std::vector<int>{9, 1, 2}));
  EXPECT_TRUE(table.empty());
}

TEST(LockerTest, holdKeepsOtherThreadsOut) {
  SemaphoreResource locks;
  locks.create(4);
  Locker<int, int> table(locks, 4);
  std::atomic<bool> added{false};
  std::thread other;
  {
    // The other thread's add must wait for this guard; the 30 ms sleep gives it time to try, and
    // it can only finish after the scope ends and releases the lock.
    auto guard = table.hold();
    other = std::thread([&] {
      table.add(1, 1);
      added = true;
    });
    sleepMs(30);
    EXPECT_FALSE(added);
  }
  other.join();
  EXPECT_TRUE(added);
}

TEST(LockerTest, tryHoldTakesOnlyALockNoOtherThreadHolds) {
  SemaphoreResource locks;
  locks.create(4);
  Locker<int, int> table(locks, 4);
  {
    auto guard = table.tryHold();
    ASSERT_TRUE(guard);
    // tryHold returns an optional guard: empty when another thread holds the lock, filled for the
    // holder itself.
    EXPECT_TRUE(table.tryHold()) << "the holder may enter again";
    bool taken = true;
    std::thread([&] { taken = table.tryHold().has_value(); }).join();
    EXPECT_FALSE(taken);
  }
  bool taken = false;
  std::thread([&] { taken = table.tryHold().has_value(); }).join();
  EXPECT_TRUE(taken) << "released at the end of the scope";
}

#ifndef NDEBUG
// Built only without NDEBUG, where the order check is active; the threadsafe death-test style runs
// the dying statement in a fresh process, which gtest advises once threads have been used.
TEST(LockOrderTest, aThreadWaitsForALockOnlyWhileHoldingEarlierOnes) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  SemaphoreResource locks;
  for (uint32_t lock = 0; lock < kLockCount; ++lock) locks.create(lock);
  {
    // The supervision's way: downloaders, the list, the key table; the index last.
    NumberedLock downloaders(locks, kDownloaderTableLock);
    NumberedLock list(locks, kDownloadListLock);
    NumberedLock keys(locks, kKeyTableLock);
    NumberedLock index(locks, kCacheHeaderTableLock);
    // Taking a lock that is already held again is not a breach of order, even after later locks.
    NumberedLock again(locks, kDownloadListLock);
    EXPECT_TRUE(locks.tryLock(kUploaderTableLock)) << "a try waits for nothing";
    locks.unlock(kUploaderTableLock);
  }
  // Taking the key table lock while holding the index lock breaks the order and must abort with
  // this message.
  EXPECT_DEATH(
      {
        NumberedLock index(locks, kCacheHeaderTableLock);
        NumberedLock keys(locks, kKeyTableLock);
      },
      "lock order: lock 0 taken while holding lock 11");
  // Let go of in any order, a lock no longer counts; another engine's locks are its own.
  SemaphoreResource other;
  other.create(kKeyTableLock);
  locks.lock(kKeyTableLock);
  locks.lock(kCacheHeaderTableLock);
  // Released out of order, the key table lock no longer counts as held; the lock on the separate
  // resource is not checked against this resource's held index lock.
  locks.unlock(kKeyTableLock);
  other.lock(kKeyTableLock);
  other.unlock(kKeyTableLock);
  locks.unlock(kCacheHeaderTableLock);
  NumberedLock keys(locks, kKeyTableLock);
}
#endif

// A worker that runs until asked to stop.
class LoopingWorker : public Thread {
 public:
  // Joining here keeps the thread from running after its object is gone.
  ~LoopingWorker() override { join(); }
  void requestStop() { stops_.load()->set(osThreadId(), 1); }
  void setStopFlag(EventResource* stops) { stops_ = stops; }
  int run() override {
    while (stops_.load() == nullptr || !stops_.load()->waitAllFor(osThreadId(), 1, 0)) sleepMs(1);
    return 0;
  }

 private:
  // Atomic because the flag is handed over from another thread while run is reading it.
  std::atomic<EventResource*> stops_{nullptr};
};

TEST(WorkerTableTest, removeStopsAndJoinsARunningWorker) {
  SemaphoreResource locks;
  locks.create(7);
  // The worker's OS thread id is its key; adding it gives it a stop flag under that number.
  WorkerTable<LoopingWorker> table(locks, 7);
  auto worker = std::make_shared<LoopingWorker>();
  worker->start();
  uint32_t number = worker->osThreadId();
  table.add(number, worker);
  EXPECT_TRUE(table.stopFlags().exists(number));
  // After remove returns, the worker has ended and its stop flag is gone, so remove does not
  // return before the worker ends.
  table.remove(number);
  EXPECT_EQ(worker->state(), Thread::kEnded);
  EXPECT_FALSE(table.stopFlags().exists(number));
  EXPECT_EQ(table.count(), 0u);
}

TEST(WorkerTableTest, clearStopsEveryWorker) {
  SemaphoreResource locks;
  locks.create(7);
  WorkerTable<LoopingWorker> table(locks, 7);
  std::vector<std::shared_ptr<LoopingWorker>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::make_shared<LoopingWorker>());
    workers.back()->start();
    table.add(workers.back()->osThreadId(), workers.back());
  }
  table.clear();
  for (auto& w : workers) EXPECT_EQ(w->state(), Thread::kEnded);
  EXPECT_TRUE(table.empty());
}

// get returns the same Environment for repeated calls on a thread and a different one on another
// thread.
TEST(ThreadSingletonTest, oneEnvironmentPerThread) {
  Environment* mine = &ThreadSingleton::get();
  EXPECT_EQ(mine, &ThreadSingleton::get());
  Environment* theirs = nullptr;
  std::thread([&] { theirs = &ThreadSingleton::get(); }).join();
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace mivel
