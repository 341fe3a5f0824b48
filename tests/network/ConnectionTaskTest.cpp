/*
 * Drives ConnectionTask one pollLinks pass at a time over peer links placed in the three
 * connection tables, and checks what each incoming frame does. Closing and refusing codes drop the
 * link with NyClose; other codes are mailed to the control task as ReceivedCommand bodies. Further
 * tests cover links that break or stall mid-frame, back-pressure from full mailboxes, busy
 * transfer links and a held transfer-table lock. They also cover the routing of send requests to
 * the links they name, and the mails that end or restart step. Frames are written raw: a four-byte
 * little-endian length that counts the code byte, then the code and the body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/CommandSendOption.h"
#include "network/ConnectionTask.h"
#include "network/ReceivedCommand.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyCloseCommands.h"
#include "support/EngineFixture.h"

namespace mivel {
namespace {

using test::EngineFixture;
using test::kLoopback;

class ConnectionTaskTest : public ::testing::Test, public EngineFixture {
 protected:
  // Puts a fresh peer link into the given table under its own key and returns both ends.
  PeerLink linkIn(ConnectionTable& table) {
    PeerLink peer = peerLink();
    table.add(peer.link->key(), peer.link);
    return peer;
  }
  // task.log is where the checks below look for lines prefixed "ConnectionTask: ".
  std::string taskLog() { return readFile(dir / "task.log"); }
  // Mails that reached the control task.
  uint32_t forwarded() { return resource->mails().length(kControlTaskNumber); }

  ConnectionTask task{environment, resource};
};

TEST_F(ConnectionTaskTest, closingAndRefusingCommandsDropTheLink) {
  struct Case {
    uint8_t code;
    const char* logLine;  // null: dropped silently
  } cases[] = {
      {31, nullptr},
      {32, nullptr},
      {33, "WRONG_LISTENING_PORT command was received"},
      {34, "REJECT command was received"},
      {35, "SLOW_RATE command was received"},
      {36, "LIAR command was received"},
      {97, "LOW_VERSION command was received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    PeerLink peer = linkIn(tableB());
    // A one-byte frame holding only the code.
    peer.peer->sendRaw({1, 0, 0, 0, c.code});
    // One pass need not see the frame yet, so pollLinks is retried until the table is empty rather
    // than called once.
    ASSERT_TRUE(eventually([&] {
      task.pollLinks();
      return tableB().empty();
    }));
    EXPECT_EQ(peer.peer->receive().code(), 31) << "the peer is told NyClose";
    EXPECT_TRUE(peer.peer->endOfStream());
    if (c.logLine != nullptr) {
      EXPECT_NE(taskLog().find(std::string("ConnectionTask: ") + c.logLine), std::string::npos);
    }
  }
  // None of these codes is passed on to the control task.
  EXPECT_EQ(forwarded(), 0u);
}

TEST_F(ConnectionTaskTest, otherCommandsGoToTheControlTaskAndTheLinkStays) {
  PeerLink peer = linkIn(tableA());
  NyAnotherNode another;
  another.setAddress(0xC0000207);
  another.setPort(7743);
  peer.peer->send(another);
  ASSERT_TRUE(eventually([&] {
    task.pollLinks();
    return forwarded() == 1;
  }));
  Mail mail = take(kControlTaskNumber);
  EXPECT_EQ(mail.kind(), static_cast<uint32_t>(kReceivedCommandMail));
  EXPECT_EQ(mail.source(), 10u);
  EXPECT_EQ(mail.argument(), 0);
  // The body carries the decoded command together with its node and the very link it came in on.
  auto received = mail.bodyAs<ReceivedCommand>();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->command().code(), 4);
  EXPECT_EQ(NyAnotherNode(received->command()).port(), 7743u);
  EXPECT_EQ(received->node(), peer.link->node());
  EXPECT_EQ(received->connection(), peer.link);
  EXPECT_EQ(tableA().count(), 1u);
}

TEST_F(ConnectionTaskTest, silentLinksStayAndBrokenOnesGo) {
  PeerLink silent = linkIn(tableA());
  PeerLink gone = linkIn(tableB());
  PeerLink liar = linkIn(tableC());
  // Dropping the peer end gives tableB's link end of stream, which removes it.
  gone.peer.reset();
  // A length no frame may have: as if the streams disagreed.
  liar.peer->sendRaw({0x60, 0xAE, 0x0A, 0x00, 21});
  ASSERT_TRUE(eventually([&] {
    task.pollLinks();
    return tableB().empty() && tableC().empty();
  }));
  for (int i = 0; i < 5; ++i) task.pollLinks();
  EXPECT_EQ(tableA().count(), 1u) << "this task never times a link out";
  EXPECT_EQ(forwarded(), 0u);
}

TEST_F(ConnectionTaskTest, aFrameThatStopsHalfWayCostsItsLinkAfterAFewTimeOuts) {
  // With a one-second connection timeout, the half-sent frame costs its link after some timed-out
  // reads; the 20000 allowance below leaves room for several of them.
  configuration->setConnectionTimeout(1);
  PeerLink stalled = linkIn(tableA());
  PeerLink silent = linkIn(tableB());
  // The beginning of a frame of the greatest length, then nothing more.
  Bytes begun = {0x00, 0x00, 0x09, 0x00, 13};
  // Only 2000 bytes are sent in all: the five header bytes and 1995 bytes of the body, far short
  // of the length the header gives.
  begun.resize(2000, 7);
  stalled.peer->sendRaw(begun);
  ASSERT_TRUE(eventually(
      [&] {
        task.pollLinks();
        return tableA().empty();
      },
      20000));
  EXPECT_EQ(stalled.peer->receive().code(), 31) << "dropped like any failed link";
  EXPECT_EQ(tableB().count(), 1u) << "a link that is merely silent stays";
  EXPECT_EQ(forwarded(), 0u);
}

TEST_F(ConnectionTaskTest, aTricklingPeerCannotHoldThePass) {
  // However long the trickle takes on a busy machine, the frame stays within its allowance.
  configuration->setConnectionTimeout(30);
  PeerLink slow = linkIn(tableA());
  PeerLink quick = linkIn(tableB());
  quick.peer->sendRaw({1, 0, 0, 0, 13});
  // One frame whose bytes come one at a time, each well within the poll's wait: read to its end
  // in one go, it would keep every other link (and the tables' locks) waiting for seconds.
  constexpr uint32_t kBody = 20000;
  std::atomic<uint32_t> sent = 0;
  std::thread trickler([&] {
    // The header comes first: the length 20000 split into its low and high bytes, then code 13.
    slow.peer->sendRaw({kBody & 0xFF, kBody >> 8, 0, 0, 13});
    for (uint32_t i = 1; i < kBody; ++i) {
      slow.peer->sendRaw({static_cast<uint8_t>(i)});
      sent = i;
      // Spun rather than slept, so that no gap grows past the poll's millisecond.
      auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (std::chrono::steady_clock::now() < next) {
      }
    }
  });
  while (sent < 10) std::this_thread::sleep_for(std::chrono::microseconds(100));
  task.pollLinks();
  // Had the pass read the slow frame to its end, sent would already be at the last byte.
  EXPECT_LT(sent, kBody - 1) << "the pass waited for the whole frame";
  EXPECT_EQ(forwarded(), 1u) << "the other link had its turn";
  // Read on, pass after pass, so that the trickler is never blocked by a full socket.
  ASSERT_TRUE(eventually(
      [&] {
        task.pollLinks();
        return forwarded() == 2;
      },
      60000))
      << "the frame read in parts arrives whole";
  trickler.join();
  // The first mail is the quick link's and is discarded. The second is the trickled frame, put
  // back together to its full 20000 length.
  take(kControlTaskNumber);
  auto received = take(kControlTaskNumber).bodyAs<ReceivedCommand>();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->connection(), slow.link);
  EXPECT_EQ(received->command().length(), kBody);
  EXPECT_EQ(tableA().count(), 1u);
}

TEST_F(ConnectionTaskTest, linksWaitWhileTheTasksThatDigestTheirCommandsAreBehind) {
  PeerLink peer = linkIn(tableB());
  // Each of the three tasks that digest commands is filled in turn. While any of them holds
  // kInboundBacklog mails, the link is left unread.
  for (uint32_t box : {kControlTaskNumber, kQueryTaskNumber, kKeyTaskNumber}) {
    SCOPED_TRACE(box);
    // A flood of commands must not pile up in memory faster than these tasks take it.
    for (uint32_t i = 0; i < ConnectionTask::kInboundBacklog; ++i) {
      resource->mails().post(box, Mail(99));
    }
    peer.peer->sendRaw({1, 0, 0, 0, 13});
    for (int i = 0; i < 20; ++i) task.pollLinks();
    // The control mailbox shows mails only when it was the one filled, and then they are the
    // fillers of kind 99, not the frame.
    EXPECT_EQ(resource->mails().length(kControlTaskNumber),
              box == kControlTaskNumber ? ConnectionTask::kInboundBacklog : 0u)
        << "the link was read while the backlog was full";
    // Emptying the full mailbox lets the next passes read the waiting frame.
    resource->mails().reset(box);
    EXPECT_TRUE(eventually([&] {
      task.pollLinks();
      return forwarded() == 1;
    }));
    // The control mailbox is cleared so that forwarded() starts at zero for the next box.
    resource->mails().reset(kControlTaskNumber);
  }
  EXPECT_EQ(tableB().count(), 1u);
}

TEST_F(ConnectionTaskTest, aBusyTransferLinkIsNotReadUntilItIsFree) {
  PeerLink peer = linkIn(tableC());
  // Code 11 is a file request. Forwarding it marks the link busy, and later frames wait on the
  // socket until clearBusy.
  peer.peer->sendRaw({1, 0, 0, 0, 11});
  ASSERT_TRUE(eventually([&] {
    task.pollLinks();
    return forwarded() == 1;
  }));
  EXPECT_TRUE(peer.link->isBusy()) << "a file request marks its link";
  peer.peer->sendRaw({1, 0, 0, 0, 13});
  for (int i = 0; i < 20; ++i) task.pollLinks();
  EXPECT_EQ(forwarded(), 1u);
  peer.link->clearBusy();
  EXPECT_TRUE(eventually([&] {
    task.pollLinks();
    return forwarded() == 2;
  }));
}

TEST_F(ConnectionTaskTest, anUploadHoldingTheTransferLinksHoldsUpNoMeshTraffic) {
  PeerLink up = linkIn(tableA());
  PeerLink down = linkIn(tableB());
  down.peer->sendRaw({1, 0, 0, 0, 13});
  // An uploader keeps the transfer links' lock while a block goes to a peer that may read
  // slowly; the mesh links are not its business.
  std::atomic<bool> held = false, release = false;
  std::thread uploader([&] {
    // guard keeps tableC's lock for as long as it lives, as an uploader mid-block would.
    auto guard = tableC().hold();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> polled = false, sent = false;
  std::thread connectionTask([&] {
    task.pollLinks();
    polled = true;
    task.sendRequest(
        makeSendRequest(std::make_shared<CommandSendOption>(kAllUpstream, std::nullopt),
                        std::make_shared<NyReject>()));
    sent = true;
  });
  // Both the poll and a send to the upstream links must finish within 3 seconds while tableC stays
  // locked. If either waited on that lock, this check would fail, and release below still frees
  // both threads.
  EXPECT_TRUE(eventually([&] { return polled && sent; }, 3000));
  release = true;
  uploader.join();
  connectionTask.join();
  EXPECT_EQ(forwarded(), 1u);
  EXPECT_EQ(up.peer->receive().code(), 34);
}

TEST_F(ConnectionTaskTest, sendRequestsReachTheLinksTheyName) {
  PeerLink up = linkIn(tableA());
  PeerLink down1 = linkIn(tableB());
  PeerLink down2 = linkIn(tableB());
  auto send = [&](uint32_t kind, std::optional<InternetAddress> target) {
    task.sendRequest(makeSendRequest(std::make_shared<CommandSendOption>(kind, target),
                                     std::make_shared<NyReject>()));
  };
  // receive(200) throws a runtime_error when nothing arrives within its wait, which counts here as
  // not received.
  auto got = [](PeerLink& peer) {
    try {
      return peer.peer->receive(200).code() == 34;
    } catch (const std::runtime_error&) {
      return false;
    }
  };

  // Port 1 on loopback belongs to no link's node, so the send finds no target.
  send(kOneDownstream, InternetAddress(kLoopback, 1));
  EXPECT_FALSE(got(down1) || got(down2)) << "a target that matches no link: nothing sent";
  send(kOneDownstream, down2.link->node()->address());
  EXPECT_TRUE(got(down2));
  send(kOneMeshLink, up.link->node()->address());
  EXPECT_TRUE(got(up));
  // kAllDownstreamThenUp reaches both tableB links and the tableA link.
  send(kAllDownstreamThenUp, std::nullopt);
  EXPECT_TRUE(got(down1) && got(down2) && got(up));
  send(kNoLink, std::nullopt);
  EXPECT_FALSE(got(down1) || got(down2) || got(up));

  // A link that cannot be written to leaves its table; the others still get the command.
  down1.peer.reset();
  // Writing to down1 fails, so that link is taken out of tableB while down2 still gets its copy.
  send(kAllDownstream, std::nullopt);
  EXPECT_TRUE(got(down2));
  EXPECT_EQ(tableB().count(), 1u);
  EXPECT_FALSE(tableB().contains(down1.link->key()));

  // A bare command that has not gone through makeSendRequest is rejected with BadSendRequest.
  EXPECT_THROW(task.sendRequest(std::make_shared<NyClose>()), BadSendRequest);
}

TEST_F(ConnectionTaskTest, mailsEndOrRestartTheControlStep) {
  int results[3] = {};
  // step is called from inside runAsTask, with all three mails posted first, so each call takes
  // one mail in order. The unknown kind 99 gives kGoOn, kRestartMail gives kContinue and
  // kTerminateMail gives kTerminate.
  test::runAsTask(resource, [&] {
    resource->mails().post(kConnectionTaskNumber, Mail(99));
    resource->mails().post(kConnectionTaskNumber, Mail(kRestartMail));
    resource->mails().post(kConnectionTaskNumber, Mail(kTerminateMail));
    for (int& result : results) result = task.step();
    return 0;
  });
  EXPECT_EQ(results[0], kGoOn);
  EXPECT_EQ(results[1], kContinue);
  EXPECT_EQ(results[2], kTerminate);
}

}  // namespace
}  // namespace mivel
