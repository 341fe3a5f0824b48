#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "support/TaskHarness.h"
#include "support/TempDir.h"
#include "ui/UserInterfaceTask.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

// A front end whose loop is the test's own code.
class TestFrontEnd : public UserInterfaceTask {
 public:
  TestFrontEnd(Environment& env, std::function<int(TestFrontEnd&)> body)
      : UserInterfaceTask(env), body_(std::move(body)) {}
  ~TestFrontEnd() override { join(); }
  int control() override { return body_(*this); }
  std::vector<std::string> messages;

 protected:
  void showMessage(const std::string& title, const std::string& text) override {
    messages.push_back(title + ": " + text);
  }

 private:
  std::function<int(TestFrontEnd&)> body_;
};

class UserInterfaceTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::setDirectory(dir.path()); }
  void TearDown() override { logs::setDirectory({}); }
  test::TempDir dir;
  Environment environment;
};

TEST_F(UserInterfaceTaskTest, startsTheEngineRunsTheFrontEndAndStopsEverything) {
  bool sawRunningEngine = false;
  TestFrontEnd ui(environment, [&](TestFrontEnd& self) {
    sawRunningEngine = environment.initialized() && !self.anyTaskStopped();
    return kTerminate;
  });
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
  TestFrontEnd ui(environment, [&](TestFrontEnd& self) {
    self.clearFlag(kStartFlag, kTimerStartBit);
    noticed = self.anyTaskStopped();
    self.setFlag(kStartFlag, kTimerStartBit);
    return kTerminate;
  });
  ui.start();
  ui.join();
  EXPECT_TRUE(noticed);
}

TEST_F(UserInterfaceTaskTest, aRefusedNetworkRestartRestoresTheNodeBitAndLeavesTheRestAlone) {
  bool restarted = true;
  uint32_t bitsAfter = 0;
  TestFrontEnd ui(environment, [&](TestFrontEnd& self) {
    // Stands in for the node task: answers the restart with "failed".
    test::FunctionTask node(self.resourcePointer(), kNodeTaskNumber, [&] {
      Mail mail = self.resource().mails().receive(kNodeTaskNumber);
      Mail answer(kRestartMail);
      answer.setArgument(2);
      self.resource().mails().post(mail.source(), std::move(answer));
      return 0;
    });
    node.start();
    restarted = self.restartNetwork();
    node.join();
    bitsAfter = self.flagBits(kStartFlag);
    return kTerminate;
  });
  ui.start();
  ui.join();
  EXPECT_FALSE(restarted);
  EXPECT_NE(bitsAfter & kNodeStartBit, 0u);
  EXPECT_NE(bitsAfter & kConnectionStartBit, 0u);
}

TEST(EnvironmentTest, closeTwiceDoesNothingTheSecondTime) {
  SemaphoreResource locks;
  for (uint32_t i = 0; i < kLockCount; ++i) locks.create(i);
  Environment env;
  env.initialize(locks, std::make_shared<Configuration>());
  EXPECT_TRUE(env.initialized());
  env.close();
  EXPECT_FALSE(env.initialized());
  env.close();
  EXPECT_FALSE(env.initialized());
}

}  // namespace
}  // namespace mivel
