/*
 * Tests ControlTask, which takes raw peer commands from kReceivedCommandMail and routes them:
 * another-node announcements go to the node task, diffusion requests and queries go to the query
 * task, query keys go to the key task, and the holders of those keys go to the node task.
 * EngineFixture supplies the environment, the resource whose mailboxes are counted, and take() to
 * pull a mail from a task's queue. Each test feeds frames built from protocol classes or by hand
 * and checks how many mails land in each queue. Malformed frames and codes the task does not
 * handle must produce no mail and leave it running.
 */
#include <gtest/gtest.h>

#include "control/ControlTask.h"
#include "network/ReceivedCommand.h"
#include "platform/Md5.h"
#include "protocol/NyAnotherNode.h"
#include "runtime/MessageTimer.h"
#include "search/KeyTask.h"
#include "search/NyConditionalDiffusionRequest.h"
#include "search/NyDiffusionRequest.h"
#include "search/NyQuery.h"
#include "support/EngineFixture.h"

namespace mivel {
namespace {

using test::EngineFixture;

class ControlTaskTest : public ::testing::Test, public EngineFixture {
 protected:
  ReceivedCommand received(Bytes frame) {
    // Each received command gets a fresh link and a node at the loopback address, port 1, which is
    // enough for tests that do not look at the sender.
    auto link = std::make_shared<Connection>();
    auto node = std::make_shared<NodeDetails>(InternetAddress(test::kLoopback, 1));
    return ReceivedCommand(std::make_shared<NyRawCommand>(std::move(frame)), node, link);
  }
  // The length of a task's mailbox, so a test can check that nothing was sent as well as what was.
  uint32_t toNodeTask() { return resource->mails().length(kNodeTaskNumber); }
  uint32_t toQueryTask() { return resource->mails().length(kQueryTaskNumber); }
  uint32_t toKeyTask() { return resource->mails().length(kKeyTaskNumber); }

  static NyQuery queryWithKeys(std::initializer_list<std::pair<uint32_t, uint16_t>> holders) {
    NyQuery query;
    query.setQr(1);
    query.setKeyword("song");
    int i = 0;
    for (auto [address, port] : holders) {
      NyKeyInformation key;
      key.setHash(md5("file" + std::to_string(i)));
      key.setName("song" + std::to_string(i++) + ".mp3");
      key.setKey_address(address);
      key.setKey_port(port);
      // Every key has the same timer and its own hash and name, so keys differ in their holder
      // only where a test makes them.
      key.setTimer(1500);
      query.addKey(key);
    }
    return query;
  }
  // The keys handed to the key task by the last query, and the address they are counted
  // against.
  KeyList keysForKeyTask(uint32_t* source = nullptr) {
    // Takes a single key mail, so a test that handles several queries calls this once per query.
    Mail mail = take(kKeyTaskNumber);
    EXPECT_EQ(mail.kind(), static_cast<uint32_t>(kKeysMail));
    auto box = mail.bodyAs<ReceivedKeyBox>();
    EXPECT_TRUE(box) << "keys from a peer say which link they came on";
    // source is left untouched when there is no box or no pointer.
    if (box && source) *source = box->source();
    return box ? box->array() : KeyList{};
  }

  // The task is constructed with the fixture, so the mail it sends on construction is already
  // queued when a test body starts.
  ControlTask task{environment, resource};
};

TEST_F(ControlTaskTest, registersItsOneSecondClock) {
  Mail mail = take(kTimerTaskNumber);
  EXPECT_EQ(mail.kind(), static_cast<uint32_t>(kRegisterTimerMail));
  auto timer = mail.bodyAs<MessageTimer>();
  ASSERT_TRUE(timer);
  // The timer registered on construction repeats every second and carries no tag.
  EXPECT_EQ(timer->destination(), 3u);
  EXPECT_EQ(timer->period(), 1);
  EXPECT_NE(timer->oneShot(), 1);
  EXPECT_EQ(timer->tag(), nullptr);
}

TEST_F(ControlTaskTest, anotherNodeBecomesANodeRecordForTheNodeTask) {
  // These are the node's own keywords, against which an announcement's keywords are compared.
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
  // Mails this task sends carry 4 as their source.
  EXPECT_EQ(out.source(), 4u);
  auto node = out.bodyAs<NodeDetails>();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->address(), InternetAddress(0xC0000207, 7743));
  EXPECT_EQ(node->speed(), 500u);
  EXPECT_EQ(node->keyword(2), "合法");
  // Comparing "musical", "", "合法" with the node's own "music", "", "" gives 5 here.
  EXPECT_EQ(node->similarity(), 5u);
}

TEST_F(ControlTaskTest, malformedOrUnhandledCommandsAreDroppedWithoutAMail) {
  // The first four bytes hold, low byte first, the count of bytes after them, and the next byte is
  // the command code.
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
  // A mail of the right kind whose body is not a ReceivedCommand is ignored as well.
  EXPECT_EQ(task.handle(Mail(kReceivedCommandMail, std::make_shared<MessageTimer>(1, 1, 1))), kGoOn)
      << "a body of the wrong class";
  EXPECT_EQ(toNodeTask(), 0u);
  EXPECT_EQ(toQueryTask(), 0u);
  EXPECT_EQ(toKeyTask(), 0u);
  // Of all these mails, only kTerminateMail ends the task.
  EXPECT_EQ(task.handle(Mail(kTerminateMail)), kTerminate);
}

TEST_F(ControlTaskTest, aBrokenQueryIsDroppedWithoutAMail) {
  // A key cut inside its footer, and a Q/R flag out of range.
  Bytes frame = queryWithKeys({{0x0A000001, 5}}).toBytes();
  // Dropping three bytes cuts the last key inside its footer; the length is then rewritten to
  // match, so only the key decoding can catch it.
  Bytes cut(frame.begin(), frame.end() - 3);
  cut[0] = static_cast<uint8_t>(cut.size() - 4);
  cut[1] = static_cast<uint8_t>((cut.size() - 4) >> 8);
  // The second frame has a whole header but a Q/R value of 2.
  for (const Bytes& broken : {cut, Bytes{10, 0, 0, 0, 13, 2, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    EXPECT_EQ(task.handle(
                  Mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(broken)))),
              kGoOn);
  }
  EXPECT_EQ(toQueryTask(), 0u);
  EXPECT_EQ(toKeyTask(), 0u);
  EXPECT_EQ(toNodeTask(), 0u);
}

TEST_F(ControlTaskTest, diffusionRequestsGoToTheQueryTaskWithTheirLink) {
  NyDiffusionRequest diffusion;
  NyConditionalDiffusionRequest conditional;
  conditional.setKeyword("abc");
  NyCommand* commands[] = {&diffusion, &conditional};
  const uint32_t kinds[] = {kDiffusionRequestMail, kConditionalDiffusionRequestMail};
  for (int i = 0; i < 2; ++i) {
    auto in = std::make_shared<ReceivedCommand>(received(commands[i]->toBytes()));
    task.handle(Mail(kReceivedCommandMail, in));
    ASSERT_EQ(toQueryTask(), 1u);
    Mail out = take(kQueryTaskNumber);
    EXPECT_EQ(out.kind(), kinds[i]);
    EXPECT_EQ(out.source(), 4u);
    // The body is the same shared ReceivedCommand object, so the query task still has the link and
    // node.
    EXPECT_EQ(out.body(), in) << "the received command itself, link and node included";
    if (i == 1) {
      // Parsed again from the forwarded command, it still holds its keyword, so routing leaves the
      // frame whole.
      NyConditionalDiffusionRequest passed(in->command());
      EXPECT_EQ(passed.keyword(), "abc") << "still whole for the query task";
    }
  }

  // A file request is the transfer side's, and nothing of this task's.
  Bytes fileRequest{1, 0, 0, 0, 11};
  // Code 11 is a file request; it belongs to the transfer side, and nothing reaches the query
  // task.
  task.handle(Mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(fileRequest))));
  EXPECT_EQ(toQueryTask(), 0u);
}

TEST_F(ControlTaskTest, aQueryGoesToTheQueryTaskAndItsKeysToTheKeyTask) {
  // With fourteen nodes known, the key holders are still reported.
  for (uint32_t i = 0; i < 14; ++i) {
    nodes().add(i, std::make_shared<NodeDetails>(InternetAddress(0x0B000000 + i, 1)));
  }
  NyQuery query = queryWithKeys({{0x0A000001, 5}, {0x0A000002, 6}, {0x0A000003, 7}});
  task.handle(
      Mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(query.toBytes()))));
  ASSERT_EQ(toQueryTask(), 1u);
  Mail toQuery = take(kQueryTaskNumber);
  EXPECT_EQ(toQuery.kind(), static_cast<uint32_t>(kQueryMail));
  auto passed = toQuery.bodyAs<NyQuery>();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->keyword(), "song");
  EXPECT_EQ(passed->keys().size(), 3u);
  // The key task gets all three keys, boxed with their source.
  EXPECT_EQ(keysForKeyTask().size(), 3u);

  // With 14 nodes known, the holders of the keys are worth knowing.
  ASSERT_EQ(toNodeTask(), 3u);
  std::set<uint32_t> holders;
  for (int i = 0; i < 3; ++i) {
    Mail mail = take(kNodeTaskNumber);
    EXPECT_EQ(mail.kind(), static_cast<uint32_t>(kNodeDetailsMail));
    holders.insert(mail.bodyAs<NodeDetails>()->address().address());
  }
  EXPECT_EQ(holders, (std::set<uint32_t>{0x0A000001, 0x0A000002, 0x0A000003}));

  nodes().add(99, std::make_shared<NodeDetails>(InternetAddress(0x0C000000, 1)));
  task.handle(
      Mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(query.toBytes()))));
  // Once a fifteenth node is known, holders are no longer reported, but keys still go to the key
  // task.
  EXPECT_EQ(toNodeTask(), 0u) << "fifteen nodes are enough";
  EXPECT_EQ(keysForKeyTask().size(), 3u);
  // Empties the query queue so that the next count starts from zero.
  take(kQueryTaskNumber);

  NyQuery empty = queryWithKeys({});
  task.handle(
      Mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(empty.toBytes()))));
  EXPECT_EQ(toQueryTask(), 1u);
  // A query without keys still goes to the query task.
  EXPECT_EQ(toKeyTask(), 0u) << "no keys, nothing for the key task";
}

TEST_F(ControlTaskTest, eachHolderOfAQuerysKeysIsToldToTheNodeTaskOnce) {
  // A frame's worth of keys naming one node would otherwise be that many mails, per query.
  NyQuery query = queryWithKeys({{0x0A000001, 5},
                                 {0x0A000001, 5},
                                 {0x0A000002, 5},
                                 {0x0A000001, 6},
                                 {0x0A000001, 5},
                                 {0x0A000002, 5}});
  task.handle(
      Mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(received(query.toBytes()))));
  // Duplicate keys are not removed from the key task's list; only the mails to the node task are.
  EXPECT_EQ(keysForKeyTask().size(), 6u) << "every key is kept";
  EXPECT_EQ(toNodeTask(), 3u);
  std::set<std::string> holders;
  while (toNodeTask() > 0) {
    holders.insert(take(kNodeTaskNumber).bodyAs<NodeDetails>()->address().toString());
  }
  EXPECT_EQ(holders, (std::set<std::string>{"10.0.0.1:5", "10.0.0.2:5", "10.0.0.1:6"}));
}

TEST_F(ControlTaskTest, keysOfASenderBehindAnotherAddressNameTheAddressItIsReachedAt) {
  const InternetAddress seen(0xCB007105, 4000);
  const uint32_t announced = 0x0A000005;
  // Both cases build a sender that is seen at one address but announced another.
  for (uint32_t state : {NodeDetails::kAnnouncedDiffers, NodeDetails::kAnnouncedSame}) {
    SCOPED_TRACE(state);
    auto node = std::make_shared<NodeDetails>(seen);
    node->setAnnouncedAddress(announced, 4000);
    node->setState(state);
    NyQuery query = queryWithKeys({{announced, 4444}, {0x0A000006, 4000}});
    task.handle(Mail(kReceivedCommandMail, std::make_shared<ReceivedCommand>(
                                               std::make_shared<NyRawCommand>(query.toBytes()),
                                               node, std::make_shared<Connection>())));
    uint32_t source = 0;
    KeyList keys = keysForKeyTask(&source);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(source, seen.address()) << "counted against the address the link came from";
    const bool rewritten = state == NodeDetails::kAnnouncedDiffers;
    // Keys naming the announced address are rewritten to the seen address only when the node's
    // state says the two differ.
    EXPECT_EQ(keys[0]->key_address(), rewritten ? seen.address() : announced);
    EXPECT_EQ(keys[0]->key_port(), 4444) << "the port stays";
    EXPECT_EQ(keys[1]->key_address(), 0x0A000006u) << "other holders stay";
    // Both queues are drained so that the next case counts from zero.
    take(kQueryTaskNumber);
    while (toNodeTask() > 0) take(kNodeTaskNumber);
  }
}

}  // namespace
}  // namespace mivel
