#include <gtest/gtest.h>

#include <memory>

#include "control/TimerTask.h"
#include "runtime/Environment.h"
#include "values/Variant.h"
#include "support/TaskHarness.h"

namespace mivel {
namespace {

class TimerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t box = 0; box <= 20; ++box) resource->mails().registerBox(box);
  }
  Mail take(uint32_t box) {
    Mail mail;
    test::runAsTask(resource, [&] {
      mail = resource->mails().receive(box);
      return 0;
    });
    return mail;
  }

  Environment environment;
  std::shared_ptr<TaskResource> resource = std::make_shared<TaskResource>();
  TimerTask timer{environment, resource};
};

TEST_F(TimerTaskTest, aRepeatingTimerTicksEveryPeriodWithItsTag) {
  auto tag = std::make_shared<VLong>(2);
  timer.addTimer(std::make_shared<MessageTimer>(11, 3, 0, tag));
  timer.countDown();
  timer.countDown();
  EXPECT_EQ(resource->mails().length(11), 0u);
  timer.countDown();
  ASSERT_EQ(resource->mails().length(11), 1u);
  Mail tick = take(11);
  EXPECT_EQ(tick.kind(), static_cast<uint32_t>(kTimerTickMail));
  EXPECT_EQ(tick.source(), 20u);
  EXPECT_EQ(tick.argument(), 0);
  EXPECT_EQ(tick.body(), tag) << "every tick carries the same tag object";
  for (int i = 0; i < 3; ++i) timer.countDown();
  EXPECT_EQ(resource->mails().length(11), 1u);
  EXPECT_EQ(timer.timerCount(), 1u);
}

TEST_F(TimerTaskTest, aOneShotTimerTicksOnceAndIsForgotten) {
  timer.addTimer(std::make_shared<MessageTimer>(3, 1, 1));
  timer.countDown();
  EXPECT_EQ(resource->mails().length(3), 1u);
  EXPECT_EQ(timer.timerCount(), 0u);
  timer.countDown();
  EXPECT_EQ(resource->mails().length(3), 1u);
}

TEST_F(TimerTaskTest, theLoopRegistersByMailAndEndsOnTerminateOrABadRegistration) {
  resource->mails().post(kTimerTaskNumber, Mail(kRegisterTimerMail,
                                                std::make_shared<MessageTimer>(11, 60, 0)));
  resource->mails().post(kTimerTaskNumber, Mail(99));
  resource->mails().post(kTimerTaskNumber, Mail(kTerminateMail));
  EXPECT_EQ(test::runAsTask(resource, [&] { return timer.control(); }), kTerminate);
  EXPECT_EQ(timer.timerCount(), 1u) << "registered; the unknown kind dropped";

  resource->mails().post(kTimerTaskNumber, Mail(kRegisterTimerMail, std::make_shared<VLong>(1)));
  bool castError = false;
  test::runAsTask(resource, [&] {
    try {
      timer.control();
    } catch (const TaskException&) {
      castError = true;
    }
    return 0;
  });
  EXPECT_TRUE(castError) << "a body that is no timer ends the pass";
  EXPECT_EQ(timer.timerCount(), 1u);
}

}  // namespace
}  // namespace mivel
