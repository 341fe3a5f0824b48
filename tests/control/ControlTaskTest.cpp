#include <gtest/gtest.h>

#include "control/ControlTask.h"
#include "network/ReceivedCommand.h"
#include "protocol/NyAnotherNode.h"
#include "runtime/MessageTimer.h"
#include "support/EngineFixture.h"

namespace mivel {
namespace {

using test::EngineFixture;

class ControlTaskTest : public ::testing::Test, public EngineFixture {
 protected:
  ReceivedCommand received(Bytes frame) {
    auto link = std::make_shared<Connection>();
    auto node = std::make_shared<NodeDetails>(InternetAddress(test::kLoopback, 1));
    return ReceivedCommand(std::make_shared<NyRawCommand>(std::move(frame)), node, link);
  }
  uint32_t toNodeTask() { return resource->mails().length(kNodeTaskNumber); }

  ControlTask task{environment, resource};
};

TEST_F(ControlTaskTest, registersItsOneSecondClock) {
  Mail mail = take(kTimerTaskNumber);
  EXPECT_EQ(mail.kind(), static_cast<uint32_t>(kRegisterTimerMail));
  auto timer = mail.bodyAs<MessageTimer>();
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->destination(), 3u);
  EXPECT_EQ(timer->period(), 1);
  EXPECT_NE(timer->oneShot(), 1);
  EXPECT_EQ(timer->tag(), nullptr);
}

TEST_F(ControlTaskTest, anotherNodeBecomesANodeRecordForTheNodeTask) {
  configuration->setKeywords({"music", "", ""});
  NyAnotherNode another;
  another.setAddress(0xC0000207);
  another.setPort(7743);
  another.setSpeed(500);
  another.setKeywords({"musical", "", "合法"});
  Mail mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(another.toBytes())));
  EXPECT_EQ(task.handle(mail), kGoOn);
  ASSERT_EQ(toNodeTask(), 1u);
  Mail out = take(kNodeTaskNumber);
  EXPECT_EQ(out.kind(), static_cast<uint32_t>(kNodeDetailsMail));
  EXPECT_EQ(out.source(), 4u);
  auto node = out.bodyAs<NodeDetails>();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->address(), InternetAddress(0xC0000207, 7743));
  EXPECT_EQ(node->speed(), 500u);
  EXPECT_EQ(node->keyword(2), "合法");
  EXPECT_EQ(node->similarity(), 5u);
}

TEST_F(ControlTaskTest, malformedOrUnhandledCommandsAreDroppedWithoutAMail) {
  const Bytes frames[] = {
      {4, 0, 0, 0, 4, 1, 2, 3},                       // another node cut short
      {21, 0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0,  // keyword lengths past the end
       0,  0, 0, 0, 0, 0, 0, 9, 9, 9},
      {1, 0, 0, 0, 5},   // a BBS port: nobody's business here
      {1, 0, 0, 0, 99},  // no such code
  };
  for (const Bytes& frame : frames) {
    Mail mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(frame)));
    EXPECT_EQ(task.handle(mail), kGoOn);
  }
  EXPECT_EQ(task.handle(Mail(kReceivedCommandMail, std::make_shared<MessageTimer>(1, 1, 1))), kGoOn)
      << "a body of the wrong class";
  EXPECT_EQ(toNodeTask(), 0u);
  EXPECT_EQ(task.handle(Mail(kTerminateMail)), kTerminate);
}

}  // namespace
}  // namespace mivel
