/*
 * CallQueue lets one thread run a function on the thread that serves the queue, and call blocks
 * until the function has run or the time-out passes. Owner plays the serving loop: it polls the
 * queue's descriptor and runs the pending calls. Exceptions thrown by the function reach the
 * caller. A call nobody takes fails with CallNotTaken and is not run later, and a closed queue
 * refuses calls until it is opened again.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/CallQueue.h"

namespace mivel {
namespace {

// Serves the queue the way a front end's loop does, until told to stop.
class Owner {
 public:
  explicit Owner(CallQueue& queue) : queue_(queue), thread_([this] { loop(); }) {}
  ~Owner() {
    stop_ = true;
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd fd{queue_.descriptor(), POLLIN, 0};
      if (::poll(&fd, 1, 10) > 0) queue_.runPending();
    }
  }
  // thread_ is declared last, so queue_ and stop_ are initialized before loop starts reading them.
  CallQueue& queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CallQueueTest, CallsRunOnTheOwnersThreadAndBringBackWhatTheyThrow) {
  CallQueue queue;
  Owner owner(queue);
  std::thread::id ranOn;
  queue.call([&] { ranOn = std::this_thread::get_id(); }, 5000);
  EXPECT_EQ(ranOn, owner.id());
  EXPECT_THROW(queue.call([] { throw std::runtime_error("failed"); }, 5000), std::runtime_error);
}

TEST(CallQueueTest, ACallNobodyTakesTimesOutAndNeverRuns) {
  CallQueue queue;
  bool ran = false;
  EXPECT_THROW(queue.call([&] { ran = true; }, 50), CallNotTaken);
  queue.runPending();
  EXPECT_FALSE(ran);

  queue.close();
  EXPECT_THROW(queue.call([&] { ran = true; }, 5000), CallNotTaken);
  queue.open();
  Owner owner(queue);
  queue.call([&] { ran = true; }, 5000);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace mivel
