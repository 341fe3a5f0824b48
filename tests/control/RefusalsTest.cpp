#include <gtest/gtest.h>

#include <optional>

#include "control/Refusals.h"
#include "support/EngineFixture.h"

namespace mivel {
namespace {

using test::EngineFixture;
using test::kLoopback;

constexpr uint64_t kNode = 42;

TEST(RefusalsTest, restsDoubleWithEachRefusalInARowUpToEightMinutes) {
  Refusals refusals;
  EXPECT_FALSE(refusals.resting(kNode, 0));
  int64_t at = 1000;
  // Each refusal comes when the rest before it has just ended.
  for (int64_t rest : {60, 120, 240, 480, 480, 480}) {
    refusals.refused(kNode, at);
    EXPECT_EQ(refusals.restUntil(kNode), at + rest);
    EXPECT_TRUE(refusals.resting(kNode, at + rest - 1)) << rest;
    EXPECT_FALSE(refusals.resting(kNode, at + rest)) << rest;
    at += rest;
  }
  EXPECT_FALSE(refusals.resting(kNode + 1, at)) << "another node rests not";

  refusals.lasted(kNode);
  refusals.refused(kNode, at);
  EXPECT_EQ(refusals.restUntil(kNode), at + 60) << "a link that lasted starts the row again";
  refusals.forget(kNode);
  EXPECT_FALSE(refusals.resting(kNode, at)) << "the user asked";
  refusals.refused(kNode, at);
  EXPECT_EQ(refusals.restUntil(kNode), at + 60);
}

class RefusalsReviewTest : public ::testing::Test, public EngineFixture {
 protected:
  // A link to a node of its own made at `madeAt`, in table A.
  std::shared_ptr<Connection> made(int64_t madeAt) {
    auto node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, 6000));
    key = node->key();
    PeerLink p = peerLink(node, madeAt);
    peer = std::move(p.peer);
    tableA().add(key, p.link);
    refusals.made(key, p.link, madeAt);
    return p.link;
  }

  Refusals refusals;
  uint64_t key = 0;
  std::unique_ptr<test::RawPeer> peer;
};

TEST_F(RefusalsReviewTest, aLinkThatLeavesTableAYoungIsARefusalFromTheMomentItClosed) {
  struct Case {
    std::optional<int64_t> closedAfter;  // none: still in table A
    int64_t reviewAfter;
    int64_t restUntil;  // after the making; 0: no rest
    size_t pending;
    const char* why;
  } cases[] = {
      {5, 100, 5 + 60, 0, "closed young, seen late: the rest runs from the closing"},
      {19, 19, 19 + 60, 0, "the last young second"},
      {20, 20, 0, 0, "closed at 20 s: it lasted"},
      {-30, 1, 60, 0, "a closing stamped before the making (clock set back) counts from it"},
      {std::nullopt, 19, 0, 1, "still held and young: not settled yet"},
      {std::nullopt, 20, 0, 0, "held for 20 s: it lasted"},
  };
  const int64_t t = 100000;
  for (const Case& c : cases) {
    refusals.forget(key);
    auto link = made(t);
    if (c.closedAfter) {
      link->closeQuietly(nullptr, t + *c.closedAfter);
      tableA().remove(key);  // closes it again: the first moment stays
      EXPECT_EQ(link->closedAt(), t + *c.closedAfter) << c.why;
    }
    refusals.review(tableA(), t + c.reviewAfter);
    EXPECT_EQ(refusals.restUntil(key), c.restUntil == 0 ? 0 : t + c.restUntil) << c.why;
    EXPECT_EQ(refusals.pending(), c.pending) << c.why;
    tableA().remove(key);
  }
}

TEST_F(RefusalsReviewTest, aLinkThatLastsClearsTheRecordEvenWhenItsNodeAnnouncedAnotherPort) {
  const int64_t t = 100000;
  auto link = made(t);
  refusals.refused(key, t - 500);
  refusals.refused(key, t - 200);
  // The negotiation moved the record to the port the node announced; the link stays under
  // the key it was called by.
  link->node()->setAddress(kLoopback, 6001);
  ASSERT_NE(link->key(), key);
  refusals.review(tableA(), t + 10);
  EXPECT_EQ(refusals.pending(), 1u) << "still held, under the key it was called by";
  EXPECT_FALSE(refusals.resting(key, t + 10));
  refusals.review(tableA(), t + 20);
  EXPECT_EQ(refusals.restUntil(key), 0) << "lasted, not refused";
  refusals.refused(key, t + 30);
  EXPECT_EQ(refusals.restUntil(key), t + 90) << "a new row";
}

TEST_F(RefusalsReviewTest, forgettingANodeDropsItsUnsettledLinksAndOldRecordsFade) {
  const int64_t t = 100000;
  made(t);
  tableA().remove(key);
  refusals.forget(key);
  refusals.review(tableA(), t + 1);
  EXPECT_FALSE(refusals.resting(key, t + 1)) << "the user asked after it left";

  refusals.refused(key, t);
  refusals.refused(key, t + 60);  // rests until t + 180
  refusals.review(tableA(), t + 180 + 479);
  refusals.refused(key, t + 180 + 479);
  EXPECT_EQ(refusals.restUntil(key), t + 180 + 479 + 240) << "still in a row";
  const int64_t quietUntil = refusals.restUntil(key) + 480;
  refusals.review(tableA(), quietUntil);
  refusals.refused(key, quietUntil);
  EXPECT_EQ(refusals.restUntil(key), quietUntil + 60) << "eight quiet minutes after a rest";
}

}  // namespace
}  // namespace mivel
