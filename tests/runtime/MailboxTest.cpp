/*
 * TaskResource holds numbered mailboxes and event flags; resourceWithBoxes registers boxes 0 to 20
 * and kNoBox, and flags 1 and 2. Mail is posted to a box and received from it. Receivers blocked
 * on a box are served in the order they arrived, one mail each. Receiving must happen inside a
 * task. A task's own box number is the one given to FunctionTask, and send stamps that number as
 * the mail's source. waitForMailOr lets a task wait at once for mail in its box, for readiness of
 * descriptors, or for a wake. Queue is the FIFO whose empty pop reports QueueBoundsError.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "runtime/ArrayBox.h"
#include "runtime/MailResource.h"
#include "runtime/Queue.h"
#include "runtime/Task.h"
#include "runtime/TaskResource.h"
#include "support/Eventually.h"
#include "support/TaskHarness.h"

namespace mivel {
namespace {

using test::FunctionTask;

std::shared_ptr<TaskResource> resourceWithBoxes() {
  auto resource = std::make_shared<TaskResource>();
  for (uint32_t box = 0; box <= 20; ++box) resource->mails().registerBox(box);
  resource->mails().registerBox(kNoBox);
  resource->events().create(1);
  resource->events().create(2);
  return resource;
}

Mail mailOfKind(uint32_t kind) { return Mail(kind); }

TEST(QueueTest, popsInArrivalOrderAndRefusesAnEmptyPop) {
  Queue<int> queue;
  queue.push(1);
  queue.push(2);
  EXPECT_EQ(queue.length(), 2u);
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_TRUE(queue.empty());
  try {
    queue.pop();
    FAIL() << "pop of an empty queue must throw";
  } catch (const QueueBoundsError& e) {
    EXPECT_STREQ(e.what(), "kiv.queue: QueueBoundsError!!");
    // The error names the queue that was popped.
    EXPECT_EQ(e.queue(), &queue);
  }
}

TEST(MailResourceTest, hasMailTestsOnceWithZeroTimeoutAndSeesPostedMail) {
  auto resource = resourceWithBoxes();
  EXPECT_FALSE(resource->mails().hasMail(3, 0));
  // A time-out of 25 waits that long and still finds the box empty.
  EXPECT_FALSE(resource->mails().hasMail(3, 25));
  resource->mails().post(3, mailOfKind(12));
  EXPECT_TRUE(resource->mails().hasMail(3, 0));
}

TEST(MailResourceTest, aTimedPollSeesAMailPostedWhileItWaits) {
  auto resource = resourceWithBoxes();
  std::thread poster([&] {
    sleepMs(30);
    resource->mails().post(5, Mail(12));
  });
  // The 10 s bound is far above the 30 ms delay, so only a missed post would fail this.
  EXPECT_TRUE(resource->mails().hasMail(5, 10000));
  poster.join();
}

TEST(MailResourceTest, aTaskWaitingOnDescriptorsWakesForMailNewsOrReadinessOnly) {
  auto resource = resourceWithBoxes();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct Outcome {
    bool mail;
    bool readable;
  };
  std::vector<Outcome> outcomes(4);
  std::atomic<int> ended = 0;
  // The task waits four times on box 5, its own box. It is expected to end first on its time-out,
  // then on the pipe, then on mail, and last on a wake alone.
  FunctionTask task(resource, 5, [&] {
    std::vector<pollfd> fds;
    for (int i = 0; i < 4; ++i) {
      // The first wait has nothing to end it but its time-out; the others have no limit.
      const int64_t timeoutMs = i == 0 ? 20 : -1;
      // The callback adds the pipe's read end and returns the time-out, with -1 meaning no limit.
      // The outcome reads the pipe's revents from fds[0] after the wait.
      bool mail = task.waitForMailOr(fds, [&](std::vector<pollfd>& watched) {
        watched.push_back(pollfd{pipeFds[0], POLLIN, 0});
        return timeoutMs;
      });
      outcomes[i] = {mail, fds[0].revents != 0};
      if (outcomes[i].readable) {
        char byte;
        // The byte is read so that the pipe is not still readable in the next wait.
        EXPECT_EQ(::read(pipeFds[0], &byte, 1), 1);
      }
      // The mail is taken so that the box is empty again for the last wait.
      if (mail) task.receive();
      ++ended;
    }
    return 0;
  });
  task.start();
  auto waitsEnded = [&](int n) { return test::eventually([&] { return ended == n; }); };
  EXPECT_TRUE(waitsEnded(1));
  EXPECT_EQ(::write(pipeFds[1], "x", 1), 1);
  EXPECT_TRUE(waitsEnded(2));
  resource->mails().post(5, Mail(12));
  EXPECT_TRUE(waitsEnded(3));
  // News from before a wait is forgotten when it begins; so it is told until it is heard.
  EXPECT_TRUE(test::eventually([&] {
    // A wake sent before the fourth wait begins is lost, so it is repeated until the task reports
    // that it ended.
    resource->mails().wake(5);
    return ended == 4;
  }));
  // Whatever went wrong above, the task is not left waiting for ever.
  while (ended < 4) {
    resource->mails().post(5, Mail(12));
    sleepMs(10);
  }
  task.join();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_FALSE(outcomes[0].mail || outcomes[0].readable);
  EXPECT_TRUE(!outcomes[1].mail && outcomes[1].readable);
  EXPECT_TRUE(outcomes[2].mail && !outcomes[2].readable);
  // The last wait ends for neither mail nor readiness, so the wake alone ended it.
  EXPECT_FALSE(outcomes[3].mail || outcomes[3].readable);
}

TEST(MailResourceTest, postSetsTheDestinationAndSendSetsTheSource) {
  auto resource = resourceWithBoxes();
  Mail received;
  FunctionTask sender(resource, 5, [&] {
    Mail mail(14);
    mail.setSource(123);
    // The source 123 set above is expected to be replaced by the sender's box, 5.
    sender.send(3, std::move(mail));
    return 0;
  });
  sender.start();
  sender.join();
  // receive has to run inside a task, so the receiving is done through runAsTask.
  test::runAsTask(resource, [&] {
    received = resource->mails().receive(3);
    return 0;
  });
  EXPECT_EQ(received.kind(), 14u);
  EXPECT_EQ(received.source(), 5u);
  EXPECT_EQ(received.destination(), 3u);
}

TEST(MailResourceTest, twoMailsWithOneBlockedReceiverLeaveTheSecondQueued) {
  auto resource = resourceWithBoxes();
  std::atomic<uint32_t> got{0};
  FunctionTask receiver(resource, 3, [&] {
    got = receiver.receive().kind();
    return 0;
  });
  receiver.start();
  // Let the receiver park itself before the mails arrive.
  sleepMs(50);
  resource->mails().post(3, mailOfKind(1));
  resource->mails().post(3, mailOfKind(2));
  receiver.join();
  // One blocked receiver takes one mail, and the second stays queued.
  EXPECT_EQ(got.load(), 1u);
  EXPECT_EQ(resource->mails().length(3), 1u);
}

TEST(MailResourceTest, receiversAreServedInTheOrderTheyArrived) {
  auto resource = resourceWithBoxes();
  std::atomic<uint32_t> firstGot{0}, secondGot{0};
  FunctionTask first(resource, 3, [&] {
    firstGot = resource->mails().receive(3).kind();
    return 0;
  });
  FunctionTask second(resource, 3, [&] {
    secondGot = resource->mails().receive(3).kind();
    return 0;
  });
  first.start();
  // The delays make the first receiver block before the second, so the first one gets mail 1.
  sleepMs(50);
  second.start();
  sleepMs(50);
  resource->mails().post(3, mailOfKind(1));
  first.join();
  resource->mails().post(3, mailOfKind(2));
  second.join();
  EXPECT_EQ(firstGot.load(), 1u);
  EXPECT_EQ(secondGot.load(), 2u);
}

TEST(MailResourceTest, resetDropsMailsAndWakesBlockedReceivers) {
  auto resource = resourceWithBoxes();
  resource->mails().post(4, mailOfKind(1));
  std::atomic<bool> threw{false};
  FunctionTask receiver(resource, 3, [&] {
    try {
      resource->mails().receive(3);
    } catch (const QueueBoundsError&) {
      threw = true;
    }
    return 0;
  });
  receiver.start();
  sleepMs(50);
  // Reset drops the mail in box 4 and wakes the receiver blocked on box 3, which then finds its
  // box empty and throws.
  resource->mails().reset();
  receiver.join();
  EXPECT_TRUE(threw) << "a receiver woken without mail finds the box empty";
  EXPECT_EQ(resource->mails().length(4), 0u);
}

TEST(MailResourceTest, receiveOutsideATaskIsACastError) {
  auto resource = resourceWithBoxes();
  resource->mails().post(3, mailOfKind(1));
  try {
    // This throws even though a mail is waiting, because the call is not made inside a task.
    resource->mails().receive(3);
    FAIL();
  } catch (const TaskException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cast error ", 0), 0u) << e.what();
  }
}

TEST(MailResourceTest, unknownBoxIsAProgrammingError) {
  auto resource = resourceWithBoxes();
  // Box 21 is one past the boxes registered by resourceWithBoxes.
  EXPECT_THROW(resource->mails().post(21, mailOfKind(1)), UnknownMailbox);
}

TEST(MailTest, bodyAsChecksTheClass) {
  auto box = std::make_shared<ArrayBox<std::string>>(std::vector<std::string>{"word"});
  Mail mail(9, box);
  ASSERT_NE(mail.bodyAs<ArrayBox<std::string>>(), nullptr);
  EXPECT_EQ(mail.bodyAs<ArrayBox<std::string>>()->array().at(0), "word");
  // bodyAs returns null when the body is of another class. A mail made without a source has source
  // kNoBox and argument 0.
  EXPECT_EQ(mail.bodyAs<ArrayBox<int>>(), nullptr);
  EXPECT_EQ(mail.source(), kNoBox);
  EXPECT_EQ(mail.argument(), 0);
}

}  // namespace
}  // namespace mivel
