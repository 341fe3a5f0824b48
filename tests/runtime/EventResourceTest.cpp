/*
 * EventResource keeps numbered flags, each a word of bits. waitAll waits until every bit of the
 * mask is set, and waitNone until every one is clear. acquire waits until the mask is clear and
 * then sets it, so it acts as a lock released by clear. The timed forms return false on time-out.
 * The blocking forms must run inside a task of a TaskResource, and otherwise throw a TaskException
 * whose message starts with "cast error ". Synchronizer is an auto-reset signal that throws after
 * close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "runtime/EventResource.h"
#include "runtime/Synchronizer.h"
#include "runtime/TaskResource.h"
#include "support/TaskHarness.h"

namespace mivel {
namespace {

using test::FunctionTask;

TEST(EventResourceTest, setAndClearChangeOnlyTheirBits) {
  EventResource events;
  events.create(1);
  events.set(1, 0x6);
  events.clear(1, 0x2);
  EXPECT_EQ(events.bits(1), 0x4u);
  events.create(1);  // an existing flag is left alone
  EXPECT_EQ(events.bits(1), 0x4u);
  EXPECT_THROW(events.bits(7), UnknownEventFlag);
}

TEST(EventResourceTest, timedWaitsReportTimeOutAndSuccess) {
  EventResource events;
  events.create(1);
  events.set(1, 0x4);
  EXPECT_FALSE(events.waitNoneFor(1, 0x4, 30));
  EXPECT_TRUE(events.waitAllFor(1, 0x4, 0));
  // Mask 0x5 also needs bit 0x1, which is clear.
  EXPECT_FALSE(events.waitAllFor(1, 0x5, 0));
  EXPECT_TRUE(events.waitNoneFor(1, 0x8, 0));
  EXPECT_FALSE(events.acquireFor(1, 0x4, 20));
  // 0x4 is set, so acquiring it times out. 0x8 is clear, so it is acquired at once and set,
  // leaving 0x4 | 0x8 = 0xC.
  EXPECT_TRUE(events.acquireFor(1, 0x8, 0));
  EXPECT_EQ(events.bits(1), 0xCu);
}

TEST(EventResourceTest, blockedWaitsWakeWhenTheirConditionHolds) {
  auto resource = std::make_shared<TaskResource>();
  resource->events().create(1);
  std::atomic<bool> allSeen{false}, noneSeen{false};
  resource->events().set(1, 0x1);
  FunctionTask waiter(resource, 3, [&] {
    resource->events().waitAll(1, 0x6);
    allSeen = true;
    resource->events().waitNone(1, 0x1);
    noneSeen = true;
    return 0;
  });
  waiter.start();
  resource->events().set(1, 0x2);
  // Only 0x1 and 0x2 are set, so waitAll(0x6) must still be blocked.
  sleepMs(30);
  EXPECT_FALSE(allSeen);
  resource->events().set(1, 0x4);
  for (int i = 0; i < 200 && !allSeen; ++i) sleepMs(5);
  EXPECT_TRUE(allSeen);
  EXPECT_FALSE(noneSeen);
  // Clearing 0x1 is what releases the waitNone.
  resource->events().clear(1, 0x1);
  waiter.join();
  EXPECT_TRUE(noneSeen);
}

TEST(EventResourceTest, acquireLetsExactlyOneTaskThroughAtATime) {
  auto resource = std::make_shared<TaskResource>();
  resource->events().create(2);
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  auto body = [&] {
    for (int i = 0; i < 20; ++i) {
      // The bit serves as a lock: the task gets past acquire only when 0x1 is clear, and the clear
      // below releases it.
      resource->events().acquire(2, 0x1);
      int now = ++inside;
      int seen = maxInside.load();
      // On failure compare_exchange_weak reloads seen, so the loop raises maxInside to the highest
      // count seen; a value of 1 means the tasks never overlapped.
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      sleepMs(1);
      --inside;
      resource->events().clear(2, 0x1);
    }
    ++done;
    return 0;
  };
  FunctionTask a(resource, 3, body);
  FunctionTask b(resource, 5, body);
  a.start();
  b.start();
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(EventResourceTest, blockingWaitOutsideATaskIsACastError) {
  EventResource events;
  events.create(1);
  try {
    events.waitAll(1, 0x1);
    FAIL();
  } catch (const TaskException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cast error ", 0), 0u) << e.what();
  }
}

TEST(SynchronizerTest, signalIsKeptForTheNextWaitAndAClosedOneRefuses) {
  Synchronizer sync;
  EXPECT_FALSE(sync.wait(0));
  sync.signal();
  EXPECT_TRUE(sync.wait(0));
  EXPECT_FALSE(sync.wait(0)) << "auto-reset: one signal lets one wait through";
  sync.close();
  try {
    sync.wait(0);
    FAIL();
  } catch (const SynchronizerException& e) {
    EXPECT_STREQ(e.what(), "error wait");
  }
  EXPECT_THROW(sync.signal(), SynchronizerException);
  EXPECT_THROW(sync.reset(), SynchronizerException);
}

}  // namespace
}  // namespace mivel
