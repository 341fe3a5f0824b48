/*
 * Checks the similarity of keyword sets, the score, rank and speed rules of NodeDetails, and how a
 * node takes in the records of a negotiation. It also checks the NodeTable operations built on
 * them. Table selection walks the records best first, in up to three passes from the strictest
 * match to the loosest, until enough are taken. noteAddress raises the scores of known addresses
 * and adds unknown ones. The sorts and the shuffle reorder a NodeList in place without losing
 * entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "network/Cluster.h"
#include "network/NodeDetails.h"
#include "network/NodeTable.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NyProtocolHeader.h"
#include "protocol/NySpeed.h"
#include "runtime/SemaphoreResource.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

using Words = std::array<std::string, 3>;

TEST(ClusterTest, similarityOfKeywordSets) {
  // a30 and b30 each sit inside both of the other side's long words, so the matches add up to more
  // than the result may hold, and it is capped at 100.
  const std::string a30(30, 'a'), b30(30, 'b');
  struct Case {
    Words own, other;
    uint32_t expected;
    const char* why;
  } cases[] = {
      {{"music", "musical", ""}, {"music", "", ""}, 5, "musical repeats music and is dropped"},
      {{"ab", "", ""}, {"xaby", "", ""}, 2, "a short own word inside a longer one"},
      {{"xaby", "", ""}, {"ab", "", ""}, 2, "and the other way round"},
      {{"a", "", ""}, {"a", "", ""}, 0, "one code unit never scores"},
      {{"合法", "", ""}, {"【合法】ポエム", "", ""}, 2, "lengths are UTF-16 code units"},
      {{a30, b30, ""}, {a30 + b30, b30 + a30, ""}, 100, "the sum is capped at 100"},
      {{"Music", "", ""}, {"music", "", ""}, 0, "case-sensitive"},
      {{"", "music", ""}, {"music", "", ""}, 5, "an empty first word drops nothing"},
      {{"", "", ""}, {"music", "", ""}, 0, "no keywords, no similarity"},
  };
  for (const Case& c : cases) {
    // Worked cases: "music" found on the other side scores its length, 5; "ab" inside "xaby"
    // scores 2; 合法 is two UTF-16 code units, so it also scores 2.
    EXPECT_EQ(similarity(c.own, c.other), c.expected) << c.why;
  }
}

TEST(NodeDetailsTest, scoresStayInRangeAndRankOrdersScoreSimilaritySpeed) {
  NodeDetails node(InternetAddress(0x0A000001, 3129));
  EXPECT_TRUE(node.isNew());
  // A new node starts at score 128 and counts as new until a score is set. Scores clamp to the
  // range 0 to 255, so 300 reads back as 255, and 128 less 200 reads as 0.
  EXPECT_EQ(node.score(), 128u);
  // The key puts the address in the high 32 bits and the port in the low bits.
  EXPECT_EQ(node.key(), (uint64_t{0x0A000001} << 32) | 3129);
  node.setScore(300);
  EXPECT_EQ(node.score(), 255u);
  EXPECT_FALSE(node.isNew());
  node.setScore(128);
  node.lowerScore(200);
  EXPECT_EQ(node.score(), 0u);
  node.raiseScore(7);
  node.setSimilarity(1000);
  node.setSpeed(70000);
  // rank puts the score in the top byte, the similarity capped at 255 in the next byte, and the
  // speed modulo 65536 in the low 16 bits. Here that is score 7, similarity 1000 read as 255, and
  // speed 70000 read as 4464.
  EXPECT_EQ(node.rank(), (7u << 24) | (255u << 16) | (70000u % 65536));

  NodeDetails other(InternetAddress(0x0A000002, 3129));
  other.setScore(8);
  NodeList list = {std::make_shared<NodeDetails>(InternetAddress(1, 1)),
                   std::make_shared<NodeDetails>(InternetAddress(2, 2)),
                   std::make_shared<NodeDetails>(InternetAddress(3, 3))};
  list[0]->setScore(10);
  list[1]->setScore(200);
  list[2]->setScore(10);
  list[2]->setSpeed(1);
  // Port 2, at score 200, comes first. Ports 1 and 3 tie at 10, and port 3, with speed 1, beats
  // port 1, whose speed was never set.
  sortBestFirst(list);
  EXPECT_EQ(list[0]->address().port(), 2);
  EXPECT_EQ(list[1]->address().port(), 3) << "equal scores: the faster first";
}

TEST(NodeDetailsTest, randomTiesKeepTheRanksSortedAndVaryTheOrderWithinATie) {
  NodeList list;
  for (uint16_t port = 1; port <= 7; ++port) {
    auto node = std::make_shared<NodeDetails>(InternetAddress(1, port));
    // Ports 2 to 5 tie at the top, 6 and 7 tie below, 1 is last.
    node->setScore(port == 1 ? 10 : port <= 5 ? 200 : 100);
    list.push_back(node);
  }
  std::set<uint16_t> firsts;
  std::set<std::vector<uint16_t>> orders;
  for (int round = 0; round < 100; ++round) {
    // Over 100 rounds, each of the four top-score ports must lead at least once. Meanwhile ranks
    // never rise along the list and port 1 stays last.
    sortBestFirstRandomTies(list);
    ASSERT_EQ(list.size(), 7u);
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        ASSERT_GE(list[i - 1]->rank(), list[i]->rank());
      }
      ports.push_back(list[i]->address().port());
    }
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 7u) << "each node once";
    EXPECT_EQ(ports.back(), 1);
    firsts.insert(ports.front());
    orders.insert(ports);
  }
  EXPECT_EQ(firsts, (std::set<uint16_t>{2, 3, 4, 5})) << "each of the tie comes first at times";
  EXPECT_GT(orders.size(), 1u);
}

TEST(NodeDetailsTest, speedBands) {
  NodeDetails node(InternetAddress(1, 1));
  node.setSpeed(100);
  // speedSuits(ref): 0.8 ref <= speed <= 4.3 ref, bounds included.
  EXPECT_TRUE(node.speedSuits(125));
  EXPECT_FALSE(node.speedSuits(126));
  EXPECT_TRUE(node.speedSuits(24));  // 4.3 * 24 = 103.2
  EXPECT_FALSE(node.speedSuits(23));
  // suitsSpeed(x): 0.8 speed < x < 4.3 speed, bounds excluded.
  EXPECT_FALSE(node.suitsSpeed(80));
  EXPECT_TRUE(node.suitsSpeed(81));
  EXPECT_TRUE(node.suitsSpeed(429));
  EXPECT_FALSE(node.suitsSpeed(430));
}

TEST(NodeDetailsTest, updateTakesTheNegotiationAndSetsTheState) {
  Configuration configuration;
  configuration.setKeywords({"music", "", ""});
  configuration.setOwnAddress(0x7F000001);
  configuration.setListeningPort(4000);
  NyProtocolHeader header = NyProtocolHeader::ours();
  NySpeed speed;
  speed.setSpeed(50);
  NyNodeDetails details;
  details.setAddress(0xC0000207);
  details.setPort(7743);
  details.setKeywords({"musical", "x", ""});
  NyConnectionType type;

  NodeDetails node(InternetAddress(0xC0000207, 50123));
  // The node is seen at port 50123 but announces port 7743 on the same address, so the record
  // moves to the announced port with state kAnnouncedSame. The similarity of 5 comes from the own
  // word "music" found inside the peer's "musical".
  node.update(configuration, InternetAddress(0xC0000207, 50123), header, speed, type, details);
  EXPECT_EQ(node.address(), InternetAddress(0xC0000207, 7743)) << "the announced port";
  EXPECT_EQ(*node.announcedAddress(), InternetAddress(0xC0000207, 7743));
  EXPECT_EQ(node.state(), NodeDetails::kAnnouncedSame);
  EXPECT_EQ(node.speed(), 50u);
  EXPECT_EQ(node.similarity(), 5u);
  EXPECT_EQ(node.name(), "Savro Ver2.0b1 (mivel)");
  EXPECT_EQ(node.version(), 12710);

  // Seen from a different address, the node takes that seen address with the announced port and is
  // marked kAnnouncedDiffers.
  node.update(configuration, InternetAddress(0x0A000009, 1), header, speed, type, details);
  EXPECT_EQ(node.state(), NodeDetails::kAnnouncedDiffers) << "seen behind another address";
  EXPECT_EQ(node.address(), InternetAddress(0x0A000009, 7743));
  type.setRejectFlag(true);
  node.update(configuration, InternetAddress(0xC0000207, 1), header, speed, type, details);
  // The reject flag in the connection type marks the node as refused.
  EXPECT_TRUE(node.isRefused());

  EXPECT_FALSE(node.isSelf(configuration));
  details.setAddress(0x7F000001);
  details.setPort(4000);
  type.setRejectFlag(false);
  node.update(configuration, InternetAddress(0x0A000009, 1), header, speed, type, details);
  // isSelf holds once the announced address and port equal the configuration's own address and
  // listening port.
  EXPECT_TRUE(node.isSelf(configuration)) << "the announced address is this node's";
}

class NodeTableTest : public ::testing::Test {
 protected:
  // table is constructed before this body runs, so create(1) only has to happen before the first
  // call on the table.
  NodeTableTest() { locks.create(1); }
  // Builds a record on one fixed address with the given port, speed and keywords, then adds it
  // under its key.
  std::shared_ptr<NodeDetails> node(uint16_t port, uint32_t speed, Words keywords = {}) {
    auto n = std::make_shared<NodeDetails>(InternetAddress(0x0A000001, port));
    n->setSpeed(speed);
    n->setKeywords(keywords);
    table.add(n->key(), n);
    return n;
  }
  SemaphoreResource locks;
  NodeTable table{locks, 1};
};

TEST_F(NodeTableTest, addingAKnownKeyKeepsTheRecordWithTheNewScore) {
  // Adding a second record under a known key keeps the first object. Only the newcomer's score of
  // 40 is taken over; its speed of 999 is dropped. Re-adding the stored record changes nothing.
  auto old = node(1, 100);
  auto fresh = std::make_shared<NodeDetails>(old->address());
  fresh->setScore(40);
  fresh->setSpeed(999);
  table.add(fresh->key(), fresh);
  EXPECT_EQ(table.count(), 1u);
  EXPECT_EQ(table.get(old->key()), old);
  EXPECT_EQ(old->score(), 40u);
  EXPECT_EQ(old->speed(), 100u);
  table.add(old->key(), old);
  EXPECT_EQ(table.get(old->key()), old);
}

TEST_F(NodeTableTest, selectRunsThreePassesFromTheTop) {
  auto near = node(1, 100, {"music", "", ""});
  auto sameSpeed = node(2, 100, {"film", "", ""});
  auto slow = node(3, 10, {"music", "", ""});
  near->setScore(10);
  sameSpeed->setScore(20);
  slow->setScore(30);
  NodeDetails reference(InternetAddress(9, 9));
  reference.setSpeed(100);
  reference.setKeywords({"music", "", ""});

  // The scores are slow 30, sameSpeed 20 and near 10. Pass 1 needs a suitable speed and shared
  // keywords, so it takes only near. Pass 2 needs only the speed, giving sameSpeed then near. Pass
  // 3 takes every record by score, slow then sameSpeed, and stops at the fifth entry.
  NodeList one = table.select(1, reference);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], near) << "pass 1: suitable speed and shared keywords";
  NodeList five = table.select(5, reference);
  std::vector<NodeDetails*> got;
  for (auto& n : five) got.push_back(n.get());
  EXPECT_EQ(got, (std::vector<NodeDetails*>{near.get(), sameSpeed.get(), near.get(), slow.get(),
                                            sameSpeed.get()}))
      << "pass 2 from the top takes near again; pass 3 is cut at five";

  NodeDetails stranger(InternetAddress(9, 9));
  stranger.setSpeed(5000);
  // Speed 5000 suits none of the records, so passes 1 and 2 find nothing and pass 3 lists each of
  // the three once.
  NodeList onlyPassThree = table.select(5, stranger);
  EXPECT_EQ(onlyPassThree.size(), 3u) << "every record once when only pass 3 applies";

  // candidates never returns more than asked for, and nothing from an empty table.
  NodeList few = table.candidates(2, reference);
  EXPECT_EQ(few.size(), 2u);
  EXPECT_TRUE(table.candidates(2, reference).size() <= 2u);
  NodeTable empty(locks, 1);
  EXPECT_TRUE(empty.candidates(5, reference).empty());
}

TEST_F(NodeTableTest, theShuffleKeepsEveryEntry) {
  // Sizes 1 and 2 cover the smallest lists. Sorting both copies by pointer shows that the shuffle
  // neither drops nor duplicates entries.
  for (size_t m : {1, 2, 7, 30}) {
    NodeList list;
    for (size_t i = 0; i < m; ++i) {
      list.push_back(std::make_shared<NodeDetails>(InternetAddress(1, static_cast<uint16_t>(i))));
    }
    NodeList shuffled = list;
    shuffleNodes(shuffled);
    std::sort(shuffled.begin(), shuffled.end());
    std::sort(list.begin(), list.end());
    EXPECT_EQ(shuffled, list);
  }
}

TEST_F(NodeTableTest, noteAddressScoresKnownNodesByTheirSpeed) {
  // node() leaves each record at score 128. With line speed 120, the record at the same speed
  // gains 5 and reads 133, and the faster one gains 16 and reads 144. The slower one, set to 3
  // first, reads 128 afterwards.
  Configuration configuration;  // line speed 120
  auto suiting = node(1, 120);
  auto faster = node(2, 1000);
  auto slower = node(3, 10);
  slower->setScore(3);
  table.noteAddress(configuration, suiting->address());
  table.noteAddress(configuration, faster->address());
  table.noteAddress(configuration, slower->address());
  EXPECT_EQ(suiting->score(), 133u);
  EXPECT_EQ(faster->score(), 144u);
  EXPECT_EQ(slower->score(), 128u);
  // An address with no record is added, bringing the table to four.
  table.noteAddress(configuration, InternetAddress(0x0A000001, 77));
  EXPECT_TRUE(table.contains(nodeKey(InternetAddress(0x0A000001, 77))));
  EXPECT_EQ(table.count(), 4u);
}

}  // namespace
}  // namespace mivel
