/*
 * Drives the query task of one or several simulated nodes, each a QueryNode with its own key
 * table, link tables and clock, and reads back every command the task asks the connection task to
 * send. Multi-node tests hand each node's output to the next node's receiveQuery, so a query's
 * walk along links and its response's return along the via list can be followed hop by hop. Other
 * tests cover the per-link windows for diffusion and conditional diffusion answers, answer sizing
 * from line speeds, the timer beats that start searches, and search-word bursts. Sends to links in
 * tableA use kOneUpstream, and sends to links in tableB use kOneDownstream; responses and answers
 * go by kOneMeshLink to a named node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "network/CommandSendOption.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/MessageTimer.h"
#include "search/NyConditionalDiffusionRequest.h"
#include "search/NyDiffusionRequest.h"
#include "search/KeyTask.h"
#include "search/QueryTask.h"
#include "support/EngineFixture.h"
#include "values/Variant.h"

namespace mivel {
namespace {

constexpr uint16_t kPort = 1000;
constexpr uint32_t kA = 0x0A000001;
constexpr uint32_t kB = 0x0A000002;
constexpr uint32_t kC = 0x0A000003;
constexpr uint32_t kD = 0x0A000004;

// A command the task asked the connection task to send.
struct Sent {
  // The targetKind of the send option: kOneUpstream, kOneDownstream or kOneMeshLink in these
  // tests.
  uint32_t mode;
  // Empty when the task leaves the choice of link within the table to the connection task, as the
  // beat's single walk does.
  std::optional<InternetAddress> target;
  std::shared_ptr<NyCommand> command;

  // The query as the next node reads it off the wire.
  std::shared_ptr<NyQuery> query() const {
    auto query = std::make_shared<NyQuery>();
    // Re-parsing the serialized command checks the bytes a peer would read, not the object the
    // task built; it is used only on commands that are queries.
    query->parse(command->toBytes());
    return query;
  }
};

// The hash is the MD5 of the name alone, so equal names make equal keys; the holder defaults to C.
std::shared_ptr<NyKeyInformation> key(const std::string& name, uint32_t holder = kC) {
  auto k = std::make_shared<NyKeyInformation>();
  k->setHash(md5(name));
  k->setName(name);
  k->setSize(1000);
  k->setTimer(1500);
  k->setKey_address(holder);
  k->setKey_port(kPort);
  return k;
}

std::vector<std::string> names(const NyQuery& query) {
  std::vector<std::string> result;
  for (const auto& k : query.keys()) result.push_back(k.name());
  return result;
}

std::vector<ViaNode> via(std::initializer_list<uint32_t> addresses) {
  std::vector<ViaNode> nodes;
  for (uint32_t a : addresses) nodes.emplace_back(a, kPort);
  return nodes;
}

// One node's query task over hand-built tables: links without sockets, a clock of its own,
// and every command it sends kept in box 9 for the test to read.
class QueryNode : public test::EngineFixture {
 public:
  explicit QueryNode(uint32_t address) {
    configuration->setOwnAddress(address);
    configuration->setListeningPort(kPort);
    keys = std::make_shared<KeyTable>((dir / "keytable.db").string(), resource->locks(), 0);
    environment.setKeyTable(keys);
    task = std::make_unique<QueryTask>(environment, resource);
    // The lambda reads the member through this, so a test moves time simply by changing clock
    // between calls.
    task->setClock([this] { return clock; });
  }

  std::shared_ptr<Connection> link(ConnectionTable& table, uint32_t address, uint32_t speed = 120,
                                   int64_t openedAt = 1000) {
    auto node = std::make_shared<NodeDetails>(InternetAddress(address, kPort));
    node->setSpeed(speed);
    auto connection = std::make_shared<Connection>();
    // openedAt is when the link counts as opened; the diffusion beat test uses it to keep a newer
    // link from being asked.
    connection->adopt(nullptr, node, openedAt);
    table.add(node->key(), connection);
    return connection;
  }

  std::vector<Sent> sent() {
    std::vector<Sent> all;
    // Drains the connection task's mailbox; every mail found there must be a send request coming
    // from source 12.
    while (resource->mails().length(kConnectionTaskNumber) > 0) {
      Mail mail = take(kConnectionTaskNumber);
      EXPECT_EQ(mail.kind(), static_cast<uint32_t>(kSendCommandMail));
      EXPECT_EQ(mail.source(), 12u);
      auto [option, command] = unpackSendRequest(mail.body());
      all.push_back({option->targetKind(), option->target(), command});
    }
    return all;
  }

  // Throws instead of failing an expectation, so a test stops before it uses a command that is not
  // there.
  Sent onlySent() {
    auto all = sent();
    if (all.size() != 1)
      throw std::runtime_error("expected one command, got " + std::to_string(all.size()));
    return all[0];
  }

  void receiveQuery(std::shared_ptr<NyQuery> query) {
    // A handled query returns 0, which keeps the task running; the last test shows kTerminate as
    // the other result.
    EXPECT_EQ(task->handleMail(Mail(kQueryMail, std::move(query))), 0);
  }

  // A received command from a peer of that speed and keywords, on its own link.
  std::shared_ptr<ReceivedCommand> fromPeer(NyCommand& command, uint32_t speed = 120,
                                            const NodeDetails::Keywords& keywords = {},
                                            std::shared_ptr<Connection> link = nullptr) {
    // Without a link a fresh downstream link to B is added; a link that is passed in is reused,
    // and its node's speed and keywords are overwritten on every call.
    if (!link) link = this->link(tableB(), kB, speed);
    auto node = link->node();
    node->setSpeed(speed);
    node->setKeywords(keywords);
    return std::make_shared<ReceivedCommand>(std::make_shared<NyRawCommand>(command.toBytes()),
                                             node, link);
  }

  void addKeys(const std::string& stem, int count, const std::string& suffix = ".txt") {
    KeyList list;
    // Keys are named stem, index and suffix, so a search for the stem matches each of them.
    for (int i = 0; i < count; ++i) list.push_back(key(stem + std::to_string(i) + suffix));
    keys->addKeyArray(list);
  }

  int64_t clock = 1000000;
  std::shared_ptr<KeyTable> keys;
  std::unique_ptr<QueryTask> task;
};

TEST(QueryTaskTest, registersItsThreeBeats) {
  QueryNode node(kA);
  std::vector<std::pair<int32_t, int64_t>> timers;
  // Building the task posts its timers to the timer task; each timer must repeat and be addressed
  // to box 11.
  while (node.resource->mails().length(kTimerTaskNumber) > 0) {
    Mail mail = node.take(kTimerTaskNumber);
    auto timer = mail.bodyAs<MessageTimer>();
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->destination(), 11u);
    EXPECT_NE(timer->oneShot(), 1);
    timers.emplace_back(timer->period(), std::dynamic_pointer_cast<VLong>(timer->tag())->toLong());
  }
  // Periods 3, 15 and 5 with tags 0, 1 and 2, in that order.
  EXPECT_EQ(timers, (std::vector<std::pair<int32_t, int64_t>>{{3, 0}, {15, 1}, {5, 2}}));
}

TEST(QueryTaskTest, aQueryClimbsTheMeshAndItsResponseWalksBackAlongTheViaList) {
  QueryNode a(kA), b(kB), c(kC);
  a.link(a.tableA(), kB);
  b.link(b.tableB(), kA);
  b.link(b.tableA(), kC);
  c.link(c.tableB(), kB);
  // Only C holds keys, so any key in the response was added at C.
  c.keys->addKeyArray({key("song.mp3"), key("other.avi")});

  a.task->addSearchWord("song");
  // A new search word is sent at once: a query to A's only upstream link, B, and a conditional
  // diffusion request.
  auto burst = a.sent();
  ASSERT_EQ(burst.size(), 2u) << "a query and a conditional diffusion request";
  Sent fromA = burst[0];
  EXPECT_EQ(fromA.mode, kOneUpstream);
  EXPECT_EQ(fromA.target, InternetAddress(kB, kPort));
  auto query = fromA.query();
  EXPECT_EQ(query->qr(), 0);
  EXPECT_FALSE(query->diffusion());
  EXPECT_FALSE(query->downstream());
  EXPECT_EQ(query->keyword(), "song");
  // The sender puts itself first on the via list.
  EXPECT_EQ(query->viaNodes(), via({kA}));

  b.receiveQuery(query);
  // B appends itself and sends the query on up to C, its upstream link that is not yet on the
  // path.
  Sent fromB = b.onlySent();
  EXPECT_EQ(fromB.mode, kOneUpstream);
  EXPECT_EQ(fromB.target, InternetAddress(kC, kPort));
  EXPECT_EQ(fromB.query()->viaNodes(), via({kA, kB}));
  EXPECT_EQ(fromB.query()->qr(), 0);

  c.receiveQuery(fromB.query());
  // C's only link leads back to B, already on the path, so C answers: it removes the last via
  // entry, B, sends to it over the mesh and adds its matching keys.
  Sent fromC = c.onlySent();
  EXPECT_EQ(fromC.mode, kOneMeshLink);
  EXPECT_EQ(fromC.target, InternetAddress(kB, kPort));
  auto response = fromC.query();
  EXPECT_EQ(response->qr(), 1);
  EXPECT_EQ(response->viaNodes(), via({kA}));
  EXPECT_EQ(names(*response), std::vector<std::string>{"song.mp3"})
      << "the node at the top of the path adds its own keys";
  EXPECT_EQ(response->queryId(), query->queryId());

  b.receiveQuery(response);
  // B removes A in turn, which leaves the via list empty.
  Sent backToA = b.onlySent();
  EXPECT_EQ(backToA.mode, kOneMeshLink);
  EXPECT_EQ(backToA.target, InternetAddress(kA, kPort));
  EXPECT_TRUE(backToA.query()->viaNodes().empty());
  EXPECT_EQ(names(*backToA.query()), std::vector<std::string>{"song.mp3"});

  a.receiveQuery(backToA.query());
  // A response that arrives with an empty via list is dropped.
  EXPECT_TRUE(a.sent().empty()) << "home again: dropped";
}

TEST(QueryTaskTest, aWalkThatTurnsDownComesBackTheWayItWent) {
  QueryNode b(kB), c(kC), d(kD);
  // Up from A to B, then down B, C, D.
  b.link(b.tableB(), kA);
  b.link(b.tableB(), kC);
  c.link(c.tableA(), kB);
  c.link(c.tableB(), kD);
  d.link(d.tableA(), kC);
  c.keys->addKeyArray({key("song one.mp3")});
  d.keys->addKeyArray({key("song two.mp3", kD)});

  auto query = std::make_shared<NyQuery>();
  query->setKeyword("song");
  query->setDownstream(false);
  query->setViaNodes(via({kA}));
  b.receiveQuery(query);
  Sent fromB = b.onlySent();
  EXPECT_EQ(fromB.mode, kOneDownstream);
  EXPECT_EQ(fromB.target, InternetAddress(kC, kPort));
  EXPECT_TRUE(fromB.query()->downstream());
  EXPECT_EQ(fromB.query()->viaNodes(), via({kA, kB}));

  c.receiveQuery(fromB.query());
  Sent fromC = c.onlySent();
  // C's upstream link is B, already on the path, so the query goes on down to D.
  EXPECT_EQ(fromC.mode, kOneDownstream) << "not back up the link it came down";
  EXPECT_EQ(fromC.target, InternetAddress(kD, kPort));

  d.receiveQuery(fromC.query());
  Sent fromD = d.onlySent();
  auto response = fromD.query();
  EXPECT_EQ(response->qr(), 1);
  EXPECT_FALSE(response->downstream());
  EXPECT_EQ(fromD.mode, kOneMeshLink);
  EXPECT_EQ(fromD.target, InternetAddress(kC, kPort));
  // Each node on the downward walk adds its own matches: C's key was added on the way down, D's at
  // the end.
  EXPECT_EQ(names(*response), (std::vector<std::string>{"song one.mp3", "song two.mp3"}));

  c.receiveQuery(response);
  Sent fromC2 = c.onlySent();
  EXPECT_EQ(fromC2.mode, kOneMeshLink) << "the previous node sits in the upstream table";
  EXPECT_EQ(fromC2.target, InternetAddress(kB, kPort));
  b.receiveQuery(fromC2.query());
  Sent backToA = b.onlySent();
  EXPECT_EQ(backToA.target, InternetAddress(kA, kPort));
  EXPECT_TRUE(backToA.query()->viaNodes().empty());
}

TEST(QueryTaskTest, aQueryTurnsIntoAResponseAtItsLimits) {
  struct Case {
    const char* what;
    std::vector<ViaNode> via;
    int keysBefore;
    bool downstream;
    bool linkOnItsWay;  // a link the query could go on by
    int matching;
    // Expected:
    bool forwarded;
    size_t keysAfter;
    size_t viaAfter;
  };
  // Paths one node short of the longest, and at it.
  auto path = [](size_t length) {
    std::vector<ViaNode> nodes;
    for (size_t i = 0; i < length; ++i) nodes.emplace_back(0x0A000010 + i, kPort);
    return nodes;
  };
  const size_t kLimit = QueryTask::kViaLimit;
  // The fields run in order what, via, keysBefore, downstream, linkOnItsWay, matching, then
  // forwarded, keysAfter, viaAfter. In the first case ten carried keys plus fifteen matches make
  // 25, and the query goes on with B appended, reaching kViaLimit. With forty matches the keys
  // stop at thirty and the query turns back, so the response has one via entry fewer than it
  // arrived with, kLimit - 2.
  const Case cases[] = {
      {"one node short of the longest path, ten keys: fifteen more, then on", path(kLimit - 1), 10,
       false, true, 15, true, 25, kLimit},
      {"one node short of the longest path, ten keys: full at thirty, back", path(kLimit - 1), 10,
       false, true, 40, false, 30, kLimit - 2},
      {"the longest path: back without a search", path(kLimit), 0, false, true, 40, false, 0,
       kLimit - 1},
      {"thirty keys: back without a search", via({kC}), 30, false, true, 40, false, 30, 0},
      {"this node on the path: back without a search", via({kC, kB}), 3, false, true, 40, false, 3,
       1},
      {"no link left: back with this node's keys", via({kC}), 0, false, false, 40, false, 30, 0},
      {"a downstream query: on down with this node's keys", via({kC}), 5, true, true, 15, true,
       20, 2},
      {"a downstream query, no link left: back with this node's keys", via({kC}), 5, true, false,
       40, false, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryNode b(kB);
    // The only link points to A, which is on none of these paths; the case decides whether it is
    // upstream or downstream.
    if (c.linkOnItsWay) b.link(c.downstream ? b.tableB() : b.tableA(), kA);
    b.addKeys("match", c.matching);
    auto query = std::make_shared<NyQuery>();
    query->setKeyword("match");
    query->setDownstream(c.downstream);
    query->setViaNodes(c.via);
    for (int i = 0; i < c.keysBefore; ++i) query->addKey(*key("carried" + std::to_string(i)));
    b.receiveQuery(query);
    Sent out = b.onlySent();
    auto result = out.query();
    EXPECT_EQ(result->keys().size(), c.keysAfter);
    EXPECT_EQ(result->viaNodes().size(), c.viaAfter);
    if (c.forwarded) {
      EXPECT_EQ(result->qr(), 0);
      EXPECT_EQ(out.mode, c.downstream ? kOneDownstream : kOneUpstream);
      EXPECT_EQ(result->downstream(), c.downstream);
      EXPECT_EQ(out.target, InternetAddress(kA, kPort));
      EXPECT_EQ(result->viaNodes().back(), ViaNode(kB, kPort));
    } else {
      EXPECT_EQ(result->qr(), 1);
      const ViaNode& previous = c.via.back();
      EXPECT_EQ(out.target, InternetAddress(previous.address(), previous.port()));
      EXPECT_EQ(out.mode, kOneMeshLink) << "back to the previous node, whichever table holds it";
      EXPECT_FALSE(result->downstream());
    }
  }
}

TEST(QueryTaskTest, queriesThatCarryNoSearchAreDropped) {
  QueryNode b(kB);
  b.link(b.tableA(), kA);
  auto diffusion = std::make_shared<NyQuery>();
  diffusion->setDiffusion(true);
  diffusion->setKeyword("x");
  diffusion->setViaNodes(via({kC}));
  auto noKeyword = std::make_shared<NyQuery>();
  noKeyword->setViaNodes(via({kC}));
  auto noPath = std::make_shared<NyQuery>();
  noPath->setKeyword("x");
  // Diffusion queries, queries without a keyword and queries without a via list are each dropped
  // without a send.
  for (auto& q : {diffusion, noKeyword, noPath}) b.receiveQuery(q);
  EXPECT_TRUE(b.sent().empty());
}

TEST(QueryTaskTest, theNextHopIsALinkWhoseNodeIsNotOnThePathYet) {
  QueryNode b(kB);
  b.link(b.tableA(), kA);
  auto announcing = b.link(b.tableA(), kC);
  announcing->node()->setAnnouncedAddress(InternetAddress(0xC0A80001, 2000));
  const uint32_t kDown = 0x0A000009;
  b.link(b.tableB(), kDown);

  // Both upstream links, A and C, are on the path, so there is no upstream link to pick.
  EXPECT_FALSE(b.task->pickUpstreamLink(via({kA, kC})));
  EXPECT_EQ(b.task->pickUpstreamLink(via({kA})), InternetAddress(kC, kPort));
  std::vector<ViaNode> byAnnounced = via({kA});
  byAnnounced.emplace_back(0xC0A80001, 2000);
  // A link is also excluded when its node's announced address and port appear on the path.
  EXPECT_FALSE(b.task->pickUpstreamLink(byAnnounced)) << "the announced address names it too";
  std::vector<ViaNode> otherPort = via({kA});
  otherPort.emplace_back(kC, kPort + 1);
  // The port takes part in the match, so C on a different port does not exclude C.
  EXPECT_EQ(b.task->pickUpstreamLink(otherPort), InternetAddress(kC, kPort));
  std::set<uint32_t> seen;
  // With neither upstream node on the path, 100 picks must reach both A and C, and they never
  // reach the downstream kDown.
  for (int i = 0; i < 100; ++i) seen.insert(b.task->pickUpstreamLink(via({kDown}))->address());
  EXPECT_EQ(seen, (std::set<uint32_t>{kA, kC})) << "the beat's own walks start upstream";

  // A walk goes on by either table, and the flag names the way the hop went.
  std::map<uint32_t, std::set<uint32_t>> hops;
  for (int i = 0; i < 200; ++i) {
    auto query = std::make_shared<NyQuery>();
    query->setKeyword("x");
    // The incoming downstream flag alternates, but the outgoing flag follows the hop actually
    // taken: it is set exactly when the mode is kOneDownstream.
    query->setDownstream(i % 2 == 0);
    query->setViaNodes(via({kA}));
    b.receiveQuery(query);
    Sent out = b.onlySent();
    ASSERT_EQ(out.query()->downstream(), out.mode == kOneDownstream);
    hops[out.mode].insert(out.target->address());
  }
  // Upstream hops reach only C and downstream hops only kDown, because A is on the path.
  EXPECT_EQ(hops[kOneUpstream], std::set<uint32_t>{kC});
  EXPECT_EQ(hops[kOneDownstream], std::set<uint32_t>{kDown});

  EXPECT_TRUE(b.task->pathContainsSelf(via({kA, kB})));
  std::vector<ViaNode> samePlaceOtherPort{ViaNode(kB, kPort + 1)};
  // pathContainsSelf needs both address and port to match, and an empty path never contains the
  // node.
  EXPECT_FALSE(b.task->pathContainsSelf(samePlaceOtherPort));
  EXPECT_FALSE(b.task->pathContainsSelf({}));
}

TEST(QueryTaskTest, conditionalDiffusionRequestsAreAnsweredSixAWindowOfTwentySeconds) {
  QueryNode b(kB);
  b.addKeys("tune", 3, ".mp3");
  auto link = b.link(b.tableB(), kA);
  NyConditionalDiffusionRequest request;
  request.setKeyword("tune");
  request.setQueryId(77);
  // Each answer to the conditional request is a diffusion query back to A over the mesh, carrying
  // the request's query id, B alone on the via list and the three matching keys.
  auto answers = [&] {
    size_t n = 0;
    for (const Sent& s : b.sent()) {
      EXPECT_EQ(s.mode, kOneMeshLink);
      EXPECT_EQ(s.target, InternetAddress(kA, kPort));
      auto q = s.query();
      EXPECT_TRUE(q->diffusion());
      EXPECT_EQ(q->qr(), 0);
      EXPECT_EQ(q->queryId(), 77u);
      EXPECT_EQ(q->viaNodes(), via({kB}));
      EXPECT_EQ(q->keys().size(), 3u);
      ++n;
    }
    return n;
  };
  auto receive = [&] {
    b.task->handleMail(Mail(kConditionalDiffusionRequestMail, b.fromPeer(request, 120, {}, link)));
  };
  // Seven requests inside one window: six are answered.
  for (int i = 0; i < 7; ++i) receive();
  EXPECT_EQ(answers(), 6u);
  b.clock += 20;
  receive();
  EXPECT_EQ(answers(), 0u) << "twenty seconds are not more than twenty";
  // Twenty-one seconds after the window opened a new window starts, with its count begun anew.
  b.clock += 1;
  receive();
  EXPECT_EQ(answers(), 1u) << "a new window";
  // Six answers in the new window, after which the next request is refused again.
  for (int i = 0; i < 5; ++i) receive();
  EXPECT_EQ(answers(), 5u);
  receive();
  EXPECT_EQ(answers(), 0u);
}

TEST(QueryTaskTest, aLinkGetsOneDiffusionAnswerInTwentySeconds) {
  QueryNode b(kB);
  b.addKeys("any", 5);
  auto link = b.link(b.tableB(), kA);
  NyDiffusionRequest request;
  auto receive = [&] {
    b.task->handleMail(Mail(kDiffusionRequestMail, b.fromPeer(request, 120, {}, link)));
    return b.sent().size();
  };
  // Each link gets one diffusion answer per twenty seconds: after 10 more seconds there is none,
  // and after 21 seconds in all there is one again.
  EXPECT_EQ(receive(), 1u);
  b.clock += 10;
  EXPECT_EQ(receive(), 0u);
  b.clock += 11;
  EXPECT_EQ(receive(), 1u);
  auto other = b.link(b.tableB(), kC);
  EXPECT_EQ(b.task->handleMail(Mail(kDiffusionRequestMail, b.fromPeer(request, 120, {}, other))),
            0);
  EXPECT_EQ(b.sent().size(), 1u) << "another link has its own stamp";
}

TEST(QueryTaskTest, answersAreSizedByTheSlowerOfTheTwoNodes) {
  QueryNode b(kB);
  struct Case {
    int32_t own;
    uint32_t sender;
    uint32_t size;
  };
  // Each case with a non-zero own speed gives the slower of the two speeds times 1.6, rounded
  // down: 120 against 20 gives 32, 1 gives 1, 0 gives 0, and 1000 against 1000 gives 1600. An own
  // speed of 0 with a sender of 50 gives 30.
  for (Case c : {Case{120, 200, 192}, Case{120, 120, 192}, Case{120, 20, 32}, Case{120, 1, 1},
                 Case{120, 0, 0}, Case{0, 50, 30}, Case{1000, 1000, 1600}}) {
    b.configuration->setLineSpeed(c.own);
    EXPECT_EQ(b.task->answerSize(c.sender), c.size) << c.own << " " << c.sender;
  }
}

TEST(QueryTaskTest, aDiffusionAnswerIsHalfClusterKeywordsHalfRandomCut) {
  QueryNode b(kB);
  b.addKeys("rock", 150, ".mp3");
  b.addKeys("other", 300, ".avi");
  NyDiffusionRequest request;
  // 192 keys are expected; the first half, 96 keys, must match the sender's cluster keyword rock,
  // of which 150 keys exist, and the empty and unmatched keywords add nothing.
  b.task->handleMail(Mail(kDiffusionRequestMail, b.fromPeer(request, 200, {"rock", "", "jazz"})));
  Sent out = b.onlySent();
  EXPECT_EQ(out.mode, kOneMeshLink);
  // fromPeer without a link made a link to B, so the answer goes back there.
  EXPECT_EQ(out.target, InternetAddress(kB, kPort));
  auto answer = out.query();
  EXPECT_TRUE(answer->diffusion());
  ASSERT_EQ(answer->keys().size(), 192u);
  for (size_t i = 0; i < 96; ++i) {
    EXPECT_EQ(answer->keys()[i].name().rfind("rock", 0), 0u)
        << i << " " << answer->keys()[i].name();
  }

  // A node of speed 0 is not answered at all.
  NyDiffusionRequest again;
  // A sender of speed 0 has an answer size of 0, so no answer is sent.
  b.task->handleMail(Mail(kDiffusionRequestMail, b.fromPeer(again, 0, {}, b.link(b.tableB(), kC))));
  EXPECT_TRUE(b.sent().empty());
}

TEST(QueryTaskTest, veryLargeAnswersAreCutToARandomSize) {
  QueryNode b(kB);
  b.configuration->setLineSpeed(1000);
  b.addKeys("f", 1000);
  NyDiffusionRequest request;
  b.task->handleMail(Mail(kDiffusionRequestMail, b.fromPeer(request, 1000)));
  // Speed 1000 on both sides would allow 1600 keys, more than the 1000 held, and the answer is cut
  // to a random count. The diffusion answer must land between 400 and 899, and the conditional one
  // between 800 and 999.
  size_t size = b.onlySent().query()->keys().size();
  EXPECT_GE(size, 400u);
  EXPECT_LE(size, 899u);
  NyConditionalDiffusionRequest conditional;
  conditional.setKeyword("f");
  b.task->handleMail(Mail(kConditionalDiffusionRequestMail,
                          b.fromPeer(conditional, 1000, {}, b.link(b.tableB(), kC))));
  size = b.onlySent().query()->keys().size();
  EXPECT_GE(size, 800u);
  EXPECT_LE(size, 999u);
}

TEST(QueryTaskTest, answersNeverOutgrowTheLongestFrameAPeerTakes) {
  QueryNode b(kB);
  KeyList big;
  for (int i = 0; i < 1200; ++i) {
    // Names of more than 240 bytes and a 255-byte BBS trip make each key large enough that 1200
    // keys cannot share one frame.
    auto k = key(std::string(240, 'n') + std::to_string(i) + ".bin");
    k->setBbs_trip(Bytes(255, 7));
    big.push_back(k);
  }
  NyQuery query;
  query.setKeyword("n");
  // appendKeys returns how many keys it took, stopping before the frame would grow past the limit.
  EXPECT_LT(appendKeys(query, big), 1200u);
  query.addViaNode(ViaNode(kA, kPort));
  // The encoded frame may be at most the longest frame length plus its four length bytes.
  EXPECT_LE(query.toBytes().size(), NyCommand::kMaxFrameLength + 4);
}

// What a batch of sent commands amounts to, per link: "up query", "down query", "conditional".
std::multiset<std::pair<uint32_t, std::string>> perLink(const std::vector<Sent>& sent,
                                                        const std::string& word) {
  std::multiset<std::pair<uint32_t, std::string>> kinds;
  for (const Sent& s : sent) {
    EXPECT_TRUE(s.target) << "every command of a burst names its link";
    if (!s.target) continue;
    // Conditional requests are told apart by their type; every other command is read back as a
    // query.
    if (auto request = std::dynamic_pointer_cast<NyConditionalDiffusionRequest>(s.command)) {
      EXPECT_EQ(request->keyword(), word);
      kinds.emplace(s.target->address(), "conditional");
      continue;
    }
    auto query = s.query();
    EXPECT_EQ(query->keyword(), word);
    EXPECT_EQ(query->qr(), 0);
    // Burst queries carry only the sender, A, on the via list.
    EXPECT_EQ(query->viaNodes(), via({kA}));
    // Upward queries travel on upstream links, downstream ones on downstream links.
    EXPECT_EQ(s.mode, query->downstream() ? kOneDownstream : kOneUpstream);
    kinds.emplace(s.target->address(), query->downstream() ? "down query" : "up query");
  }
  return kinds;
}

TEST(QueryTaskTest, aNewSearchWordBurstsOnEveryLinkOnce) {
  constexpr uint32_t kE = 0x0A000005;
  QueryNode a(kA);
  a.link(a.tableA(), kB);
  a.link(a.tableA(), kC);
  a.link(a.tableB(), kD);
  a.link(a.tableB(), kE);
  a.task->handleMail(
      Mail(kAddSearchWordMail, std::make_shared<SearchWordBox>(std::vector<std::string>{"x"})));
  EXPECT_TRUE(a.task->searchWords().empty()) << "one byte is ignored";
  EXPECT_TRUE(a.sent().empty());

  a.task->handleMail(
      Mail(kAddSearchWordMail, std::make_shared<SearchWordBox>(std::vector<std::string>{"first"})));
  // A new word goes out once on every link: a query in the direction of the link's table, plus a
  // conditional request on each link.
  const std::multiset<std::pair<uint32_t, std::string>> once = {
      {kB, "up query"},   {kB, "conditional"}, {kC, "up query"},   {kC, "conditional"},
      {kD, "down query"}, {kD, "conditional"}, {kE, "down query"}, {kE, "conditional"}};
  EXPECT_EQ(perLink(a.sent(), "first"), once);

  // Words that have found keys, among nodes enough that no default word is picked: the beat's
  // own queries are one up and one down.
  a.addKeys("first second", 1);
  for (int i = 0; i < 15; ++i) {
    a.nodes().add(i, std::make_shared<NodeDetails>(InternetAddress(0x0B000000 + i, kPort)));
  }
  auto queryBeat = [&] {
    a.task->handleMail(Mail(kTimerTickMail, std::make_shared<VLong>(QueryTask::kQueryBeat)));
    auto sent = a.sent();
    // The beat's own two queries, to any link, come last.
    EXPECT_GE(sent.size(), 2u);
    // Drops the beat's own two queries, leaving only the bursts.
    sent.resize(sent.size() - 2);
    return sent;
  };
  // Words added within three seconds of a burst wait for theirs; a word given up before its
  // turn has none.
  a.clock += 3;
  a.task->addSearchWord("second");
  a.task->addSearchWord("third");
  // A repeated word is not added twice, and third is removed before its burst is due.
  a.task->addSearchWord("second");
  a.task->removeSearchWord("third");
  EXPECT_TRUE(a.sent().empty());
  // Three seconds after the first burst, second is still waiting.
  EXPECT_TRUE(queryBeat().empty());
  a.clock += 1;
  // One second later second bursts on every link, the same set that first had.
  EXPECT_EQ(perLink(queryBeat(), "second"), once);
  a.clock += 10;
  EXPECT_TRUE(queryBeat().empty()) << "each burst goes once";
  EXPECT_EQ(a.task->searchWords(), (std::vector<std::string>{"first", "second"}));

  // 300 bytes exceed the keyword's 255-byte limit, so the word is refused.
  a.task->addSearchWord(std::string(300, 'w'));
  EXPECT_EQ(a.task->searchWords().size(), 2u) << "a word too long to travel";
  EXPECT_TRUE(a.sent().empty());
}

TEST(QueryTaskTest, oneMailCarriesAnyNumberOfWords) {
  QueryNode a(kA);
  a.link(a.tableA(), kB);
  // As the downloads resumed at start-up come: thousands of words would otherwise queue one
  // mail each, with the task's pause after every one.
  auto box = [](std::vector<std::string> words) {
    return std::make_shared<SearchWordBox>(std::move(words));
  };
  // Duplicates inside one mail are dropped, and the words keep the order in which they were first
  // seen.
  a.task->handleMail(Mail(kAddSearchWordMail, box({"alpha", "beta", "gamma", "beta"})));
  EXPECT_EQ(a.task->searchWords(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // The first bursts at once; every command sent is about it, the others waiting their turns.
  EXPECT_EQ(perLink(a.sent(), "alpha"),
            (std::multiset<std::pair<uint32_t, std::string>>{{kB, "up query"}, {kB, "conditional"}}));
  // A remove mail can also carry several words, and an empty add mail changes nothing.
  a.task->handleMail(Mail(kRemoveSearchWordMail, box({"alpha", "gamma"})));
  EXPECT_EQ(a.task->searchWords(), std::vector<std::string>{"beta"});
  a.task->handleMail(Mail(kAddSearchWordMail, box({})));
  EXPECT_EQ(a.task->searchWords(), std::vector<std::string>{"beta"});
}

TEST(QueryTaskTest, conditionalDiffusionRequestsToALinkKeepWithinItsAnswerWindow) {
  QueryNode a(kA), d(kD);
  a.link(a.tableA(), kB);
  a.link(a.tableB(), kD);
  auto peerLink = d.link(d.tableA(), kA);
  const int64_t start = a.clock;
  int toD = 0, answered = 0;
  // Every request to D reaches D's task at once: D must answer each of them.
  auto deliver = [&](const std::vector<Sent>& sent) {
    std::set<uint32_t> conditional;
    for (const Sent& s : sent) {
      if (!std::dynamic_pointer_cast<NyConditionalDiffusionRequest>(s.command)) continue;
      conditional.insert(s.target->address());
      if (s.target->address() != kD) continue;
      ++toD;
      // D's clock follows A's, so D judges its window at the same moments A sends.
      d.clock = a.clock;
      d.task->handleMail(Mail(kConditionalDiffusionRequestMail,
                              d.fromPeer(*s.command, 120, {}, peerLink)));
      answered += static_cast<int>(d.sent().size());
    }
    return conditional;
  };
  auto conditionalBeat = [&] {
    a.task->handleMail(
        Mail(kTimerTickMail, std::make_shared<VLong>(QueryTask::kConditionalDiffusionBeat)));
    return deliver(a.sent());
  };

  // With no words, the conditional beat sends nothing.
  EXPECT_TRUE(conditionalBeat().empty()) << "no search words yet";
  a.task->addSearchWord("w0");
  // w0's burst sends a conditional request on both links; the beat then asks D, A's only
  // downstream link.
  EXPECT_EQ(deliver(a.sent()), (std::set<uint32_t>{kB, kD}));
  EXPECT_EQ(conditionalBeat(), std::set<uint32_t>{kD}) << "the beat asks a downstream link";
  for (int i = 1; i <= 4; ++i) {
    // w1 to w4 arrive 4, 8, 12 and 16 seconds after start; with w0's burst and the beat, D has had
    // six requests by the end.
    a.clock = start + 4 * i;
    a.task->addSearchWord("w" + std::to_string(i));
    EXPECT_EQ(deliver(a.sent()), (std::set<uint32_t>{kB, kD}));
  }
  EXPECT_EQ(toD, 6);
  a.clock = start + 20;
  a.task->addSearchWord("w5");
  EXPECT_EQ(deliver(a.sent()), std::set<uint32_t>{kB}) << "D has had six in this window";
  // At twenty seconds the beat skips D as well.
  EXPECT_TRUE(conditionalBeat().empty());
  a.clock = start + 22;
  EXPECT_EQ(conditionalBeat(), std::set<uint32_t>{kD}) << "the window has moved on";
  // A stayed within D's window, so D answered every request it received.
  EXPECT_EQ(answered, toD);
}

TEST(QueryTaskTest, theQueryBeatPicksAmongTheWordsAndTheDefaultWordsWhileNodesAreFew) {
  QueryNode a(kA);
  a.link(a.tableA(), kB);
  // A percent sign followed by the hex of an MD5 is a hash word, while abc is a plain word.
  a.task->addSearchWord("%" + toHex(md5("wanted")));
  a.task->addSearchWord("abc");
  // Drains the bursts caused by the two additions.
  a.sent();
  auto keywordsOver = [&](int beats) {
    std::map<std::string, int> seen;
    for (int i = 0; i < beats; ++i) {
      a.task->handleMail(Mail(kTimerTickMail, std::make_shared<VLong>(QueryTask::kQueryBeat)));
      for (const Sent& s : a.sent()) {
        EXPECT_EQ(s.mode, kOneUpstream);
        ++seen[s.query()->keyword()];
      }
    }
    return seen;
  };
  std::set<std::string> allowed(QueryTask::defaultWords().begin(), QueryTask::defaultWords().end());
  allowed.insert("abc");
  allowed.insert("%" + toHex(md5("wanted")));
  // Before any nodes are added to nodes(), default words turn up among the beat's keywords next to
  // the user's.
  auto few = keywordsOver(300);
  size_t defaults = 0;
  for (const auto& [word, count] : few) {
    EXPECT_TRUE(allowed.count(word)) << word;
    if (word != "abc" && word[0] != '%') defaults += count;
  }
  EXPECT_GT(defaults, 0u);
  EXPECT_GT(few["abc"], 0);

  // Fifteen known nodes are enough to stop default words from being picked.
  for (int i = 0; i < 15; ++i) {
    a.nodes().add(i, std::make_shared<NodeDetails>(InternetAddress(0x0B000000 + i, kPort)));
  }
  auto many = keywordsOver(300);
  EXPECT_EQ(many.size(), 2u) << "only the user's words once nodes are many";
  EXPECT_GT(many["abc"], many["%" + toHex(md5("wanted"))]) << "plain words are favoured";
}

TEST(QueryTaskTest, aBeatsUpwardQueryWalksFromAsManyUpstreamLinksAsConfigured) {
  QueryNode a(kA);
  for (uint32_t up : {kB, kC, kD}) a.link(a.tableA(), up);
  for (int i = 0; i < 15; ++i) {
    a.nodes().add(i, std::make_shared<NodeDetails>(InternetAddress(0x0B000000 + i, kPort)));
  }
  a.task->addSearchWord("song");
  a.addKeys("song", 1);
  a.sent();
  auto beat = [&] {
    a.task->handleMail(Mail(kTimerTickMail, std::make_shared<VLong>(QueryTask::kQueryBeat)));
    return a.sent();
  };
  // By default one upward walk is sent with no target, leaving the link choice open.
  auto usual = beat();
  ASSERT_EQ(usual.size(), 1u);
  EXPECT_FALSE(usual[0].target) << "by default one walk, on any upstream link";

  // With two query links each beat sends two walks, each to a different named upstream link; over
  // 40 beats all three links are reached.
  a.configuration->setQueryLinks(2);
  std::set<uint32_t> reached;
  for (int i = 0; i < 40; ++i) {
    auto walks = beat();
    ASSERT_EQ(walks.size(), 2u);
    EXPECT_NE(walks[0].target, walks[1].target) << "each walk on a link of its own";
    for (const Sent& s : walks) {
      EXPECT_EQ(s.mode, kOneUpstream);
      EXPECT_EQ(s.query()->keyword(), "song");
      EXPECT_FALSE(s.query()->downstream());
      reached.insert(s.target->address());
    }
  }
  EXPECT_EQ(reached, (std::set<uint32_t>{kB, kC, kD}));
  a.configuration->setQueryLinks(5);
  // The number of walks is capped at the three upstream links.
  EXPECT_EQ(beat().size(), 3u) << "no more walks than upstream links";
}

TEST(QueryTaskTest, aWordThatHasFoundNothingSpreadsOverEveryLinkUntilItFindsAKey) {
  QueryNode a(kA);
  for (uint32_t up : {kB, kC, kD}) a.link(a.tableA(), up);
  for (uint32_t down : {0x0A000009u, 0x0A00000Au}) a.link(a.tableB(), down);
  for (int i = 0; i < 15; ++i) {
    a.nodes().add(i, std::make_shared<NodeDetails>(InternetAddress(0x0B000000 + i, kPort)));
  }
  a.task->addSearchWord("song");
  a.sent();
  auto beat = [&] {
    a.task->handleMail(Mail(kTimerTickMail, std::make_shared<VLong>(QueryTask::kQueryBeat)));
    // The target's address; 0 for any link of the table.
    std::map<uint32_t, std::multiset<uint32_t>> byMode;
    for (const Sent& s : a.sent()) {
      EXPECT_EQ(s.query()->keyword(), "song");
      EXPECT_EQ(s.query()->downstream(), s.mode == kOneDownstream);
      byMode[s.mode].insert(s.target ? s.target->address() : 0);
    }
    return byMode;
  };
  // A word that has found no key walks from every link: each upstream and each downstream link
  // gets its own targeted query.
  auto wide = beat();
  using Targets = std::multiset<uint32_t>;
  EXPECT_EQ(wide[kOneUpstream], (Targets{kB, kC, kD}));
  EXPECT_EQ(wide[kOneDownstream], (Targets{0x0A000009, 0x0A00000A}));

  // The key named "a song 0.txt" matches the word, so the beat falls back to one untargeted walk
  // in each direction.
  a.addKeys("a song ", 1);
  auto narrow = beat();
  EXPECT_EQ(narrow[kOneUpstream], Targets{0}) << "found: one walk, as usual";
  EXPECT_EQ(narrow[kOneDownstream], Targets{0});
}

TEST(QueryTaskTest, keysOfAFileJustSharedAreOfferedToEveryLinkAsAnAnswer) {
  QueryNode a(kA);
  a.link(a.tableA(), kB);
  a.link(a.tableB(), kD);
  // The key names A itself as holder.
  auto box = std::make_shared<KeyBox>(KeyList{key("new.txt", kA)});
  EXPECT_EQ(a.task->handleMail(Mail(kOfferKeysMail, box)), 0);
  std::set<uint32_t> reached;
  for (const Sent& s : a.sent()) {
    EXPECT_EQ(s.mode, kOneMeshLink);
    auto offer = s.query();
    EXPECT_TRUE(offer->diffusion()) << "stored by the peer, routed no further";
    EXPECT_EQ(offer->qr(), 0);
    // Only the offering node, A, is on the via list.
    EXPECT_EQ(offer->viaNodes(), via({kA}));
    EXPECT_EQ(names(*offer), std::vector<std::string>{"new.txt"});
    reached.insert(s.target->address());
  }
  EXPECT_EQ(reached, (std::set<uint32_t>{kB, kD}));
  // An empty key list sends nothing and still returns 0.
  EXPECT_EQ(a.task->handleMail(Mail(kOfferKeysMail, std::make_shared<KeyBox>(KeyList{}))), 0);
  EXPECT_TRUE(a.sent().empty());
}

TEST(QueryTaskTest, diffusionRequestsGoToTheFirstQuietUpstreamLinkThenDownstream) {
  QueryNode a(kA);
  // Links opened 100 seconds ago are old enough to be asked; the one opened 20 seconds ago is not.
  const int64_t longAgo = a.clock - 100;
  a.link(a.tableA(), kB, 120, longAgo);
  a.link(a.tableA(), kC, 120, longAgo);
  a.link(a.tableB(), 0x0A000009, 120, longAgo);
  a.link(a.tableB(), 0x0A00000A, 120, a.clock - 20);  // too new to be asked
  auto beat = [&] {
    a.task->handleMail(Mail(kTimerTickMail, std::make_shared<VLong>(QueryTask::kDiffusionBeat)));
    return a.sent();
  };
  std::vector<std::pair<uint32_t, InternetAddress>> asked;
  // Each beat asks at most one link: B, then C, then the old downstream link, and the fourth beat
  // finds none left to ask.
  for (int i = 0; i < 4; ++i) {
    for (const Sent& s : beat()) {
      EXPECT_TRUE(std::dynamic_pointer_cast<NyDiffusionRequest>(s.command));
      asked.emplace_back(s.mode, *s.target);
    }
  }
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, InternetAddress>>{
                       {kOneUpstream, InternetAddress(kB, kPort)},
                       {kOneUpstream, InternetAddress(kC, kPort)},
                       {kOneDownstream, InternetAddress(0x0A000009, kPort)}}));
  // Thirty-one seconds later B can be asked again, and it is the first one asked.
  a.clock += 31;
  auto again = beat();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].target, InternetAddress(kB, kPort)) << "thirty seconds later, the first again";
}

TEST(QueryTaskTest, nothingAPeerSendsEndsTheTask) {
  QueryNode b(kB);
  b.link(b.tableA(), kA);
  b.addKeys("k", 3);
  auto hostile = std::make_shared<NyQuery>();
  hostile->setKeyword("%zz");
  hostile->setViaNodes(via({kC}));
  // %zz is not valid hex, so no keys match, yet the query is still forwarded with none.
  EXPECT_EQ(b.task->handleMail(Mail(kQueryMail, hostile)), 0);
  Sent out = b.onlySent();
  EXPECT_EQ(out.query()->keys().size(), 0u) << "no hash: no keys, but the query goes on";

  NyDiffusionRequest filler;
  auto received = b.fromPeer(filler);
  // A conditional diffusion request whose payload is cut short.
  auto bad =
      std::make_shared<ReceivedCommand>(std::make_shared<NyRawCommand>(Bytes{3, 0, 0, 0, 12, 1, 2}),
                                        received->node(), received->connection());
  EXPECT_EQ(b.task->handleMail(Mail(kConditionalDiffusionRequestMail, bad)), 0);
  EXPECT_TRUE(b.sent().empty());
  // The decode failure is logged to dead.log under the command's name, and nothing is sent.
  EXPECT_NE(b.readFile(b.dir / "dead.log").find("NyConditianlDiffusionRequest"), std::string::npos);

  // A body of the wrong type and an unknown timer tag are both ignored with 0; here only
  // kTerminateMail returns kTerminate.
  EXPECT_EQ(b.task->handleMail(Mail(kQueryMail, std::make_shared<VLong>(1))), 0) << "wrong body";
  EXPECT_EQ(b.task->handleMail(Mail(kTimerTickMail, std::make_shared<VLong>(9))), 0);
  EXPECT_EQ(b.task->handleMail(Mail(kTerminateMail)), kTerminate);
}

}  // namespace
}  // namespace mivel
