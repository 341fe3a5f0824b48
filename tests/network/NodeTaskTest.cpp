/*
 * Exercises a NodeTask against an EngineFixture that supplies its configuration, tables, node
 * table, mail resource and log. Callers either reach the task as raw peers handed straight to
 * decide, or as real connections that acceptOne takes on a Serving thread. A ListeningNode answers
 * the probe back that the task makes to a caller's announced port, and heard drains what a refused
 * peer was told. Tests that hinge on time pass an explicit now to pruneOne. Mail-driven tests post
 * to the task's mailbox and run step inside runAsTask, so the task sees them as its own mail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "network/NodeTask.h"
#include "platform/Clock.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyNodeAddress.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NySpeed.h"
#include "support/EngineFixture.h"
#include "values/Variant.h"

namespace mivel {
namespace {

using test::EngineFixture;
using test::kLoopback;

// A node that answers every caller on its port until it is dropped: what a probe back needs.
class ListeningNode {
 public:
  // The configuration gives loopback and this port as the node's own, so answer replies as a node
  // at that port would; the listener is open before the thread starts, so a probe that arrives
  // early is queued, not refused.
  explicit ListeningNode(uint16_t port) {
    configuration_.setOwnAddress(kLoopback);
    configuration_.setListeningPort(port);
    listener_.listen(port, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        try {
          // A short wait bounds how long a round can block, so the stop flag is checked again soon
          // after the destructor sets it.
          listener_.setTimeout(0, 50000);
          listener_.wait(NyConnection::kWaitReadOrQueued);
          // Once a caller is waiting, the accept and answer get a longer timeout than the polling
          // wait.
          listener_.setTimeout(3, 0);
          auto [connection, header] = listener_.accept();
          Connection link;
          NyConnectionType type;
          // Only a completed answer reaches the count; a timed-out or failed exchange throws and
          // the catch below starts the next round.
          link.answer(header, std::move(connection), configuration_, type);
          ++answered_;
        } catch (const std::exception&) {
        }
      }
    });
  }
  // Setting stop_ before join lets the thread leave its loop within one polling wait; the thread
  // captures this, so it must end before the members go.
  ~ListeningNode() {
    stop_ = true;
    thread_.join();
  }
  int answered() const { return answered_; }

 private:
  Configuration configuration_;
  NyConnection listener_;
  std::atomic<bool> stop_ = false;
  // Atomic because the listener thread increments it while the test thread reads it through
  // answered.
  std::atomic<int> answered_ = 0;
  std::thread thread_;
};

// Each test gets a fresh task and fixture, so tables, node list file and log start empty.
class NodeTaskTest : public ::testing::Test, public EngineFixture {
 protected:
  // A caller at a port where a node listens (so that the probe back succeeds).
  PeerLink caller(uint32_t speed, uint16_t port) {
    // Address and announced address are both loopback at the given port, so the task's probe back
    // lands on a ListeningNode placed there.
    auto node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, port));
    node->setAnnouncedAddress(node->address());
    node->setSpeed(speed);
    return peerLink(node);
  }
  // What the peer heard before the link closed: NyAnotherNode count and the last code.
  std::pair<int, int> heard(test::RawPeer& peer) {
    // Reads until the first command whose code is not 4, counting the 4s, and requires the stream
    // to end after it; a peer told five other nodes and then closed with 31 gives {5, 31}.
    int others = 0;
    for (;;) {
      NyRawCommand command = peer.receive();
      if (command.code() != 4) {
        EXPECT_TRUE(peer.endOfStream());
        return {others, command.code()};
      }
      ++others;
    }
  }
  void fillNodeTable(int count) {
    for (int i = 0; i < count; ++i) {
      // Consecutive addresses give 30, 40 or 600 distinct keys, all at speed 120, the speed the
      // caller helper uses for an equal caller.
      auto node = std::make_shared<NodeDetails>(InternetAddress(0x0A000000 + i, 3129));
      node->setSpeed(120);
      nodes().add(node->key(), node);
    }
  }
  // The default version is the one the task accepts; 12709 is used below to draw a version
  // refusal.
  NyProtocolHeader header(uint32_t version = 12710) {
    NyProtocolHeader h = NyProtocolHeader::ours();
    h.setVersion(version);
    return h;
  }
  NyConnectionType type(uint8_t linkType, bool probe = false) {
    NyConnectionType t;
    t.setLinkType(linkType);
    t.setProbeFlag(probe);
    return t;
  }
  // A raw mesh caller through its handshake and negotiation with the serving task, announcing
  // the port; the task's answer has been read.
  std::unique_ptr<test::RawPeer> negotiated(uint16_t announcedPort) {
    // Connects to the task's own listening port, so this needs task.listen and a Serving thread
    // already running.
    auto peer = std::make_unique<test::RawPeer>(test::connectLoopback(configuration->listeningPort()));
    peer->handshake();
    NySpeed speed;
    speed.setSpeed(120);
    NyConnectionType mesh = type(0);
    NyNodeDetails details;
    details.setAddress(kLoopback);
    details.setPort(announcedPort);
    peer->send(speed);
    peer->send(mesh);
    peer->send(details);
    // Codes 1, 2 and 3 must come back in that order; after them the task probes the announced
    // port, so with a silent listener there the caller waits on that probe.
    for (int code : {1, 2, 3}) EXPECT_EQ(peer->receive().code(), code);
    return peer;
  }

  // Declared after the fixture bases, so environment and resource exist when the task is built.
  NodeTask task{environment, resource};
};

TEST_F(NodeTaskTest, callersRefusedBeforeTheLinkTypeCounts) {
  // Nothing listens at the made-up ports of these callers.
  {
    PeerLink p = peerLink();
    // This caller would also fail the probe back, yet it gets 97 rather than 33, so the version is
    // judged before the port is tried.
    task.decide(p.link, header(12709), type(0));
    EXPECT_EQ(heard(*p.peer).second, 97) << "another version: NyLowVersion";
  }
  {
    auto self =
        std::make_shared<NodeDetails>(InternetAddress(kLoopback, configuration->listeningPort()));
    PeerLink p = peerLink(self);
    task.decide(p.link, header(), type(0));
    EXPECT_EQ(heard(*p.peer).second, 31) << "itself: NyClose";
  }
  {
    PeerLink p = peerLink();
    // The refused state is set on the caller's record before decide runs.
    p.link->node()->setState(NodeDetails::kRefused);
    task.decide(p.link, header(), type(0));
    EXPECT_EQ(heard(*p.peer).second, 34) << "asked to be refused: NyReject";
  }
  {
    PeerLink p = peerLink();
    // Link type 1 with the probe flag set: a probe is closed without further checks.
    task.decide(p.link, header(), type(1, true));
    EXPECT_EQ(heard(*p.peer).second, 31) << "a probe: NyClose";
  }
  {
    PeerLink p = peerLink();
    task.decide(p.link, header(), type(0));
    // An ordinary mesh caller whose port has no listener fails only the probe back.
    EXPECT_EQ(heard(*p.peer).second, 33) << "unreachable at its port: NyWrongListeningPort";
  }
  EXPECT_TRUE(tableB().empty());
  EXPECT_TRUE(tableC().empty());
  // None of the five refusals adds the caller to the node table.
  EXPECT_TRUE(nodes().empty()) << "no refused caller is considered";
}

TEST_F(NodeTaskTest, meshCallersAreKeptOrPointedElsewhere) {
  const uint16_t port = test::freePort();
  ListeningNode listening(port);
  // The node table needs entries for the task to point a caller elsewhere with code 4.
  fillNodeTable(30);

  PeerLink faster = caller(1000, port);
  task.decide(faster.link, header(), type(0));
  // Speed 1000 against a table of 120s: the caller is sent other nodes and closed with 31.
  auto [told, last] = heard(*faster.peer);
  EXPECT_EQ(last, 31);
  EXPECT_GE(told, 5);
  // Between 5 and 25 code-4 messages: five sent on arrival, up to 20 more on the refusal.
  EXPECT_LE(told, 25) << "5 on arrival, up to 20 more on refusal";
  EXPECT_TRUE(tableB().empty()) << "a faster caller is never a downstream link";
  EXPECT_TRUE(nodes().contains(faster.link->node()->key())) << "but it is considered";

  // Speed 120 equals the table's, so this caller is kept as a downstream link.
  PeerLink equal = caller(120, port);
  task.decide(equal.link, header(), type(0));
  EXPECT_TRUE(tableB().contains(equal.link->node()->key()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(equal.peer->receive().code(), 4);
  // After its five other nodes the link stays open: no end of stream within 200 ms.
  EXPECT_FALSE(equal.peer->endOfStream(200));

  // Same address and port as equal, so the same key, already present in table B.
  PeerLink again = caller(120, port);
  task.decide(again.link, header(), type(0));
  EXPECT_EQ(heard(*again.peer).second, 31) << "already linked under that key";
  EXPECT_EQ(tableB().count(), 1u);
}

TEST_F(NodeTaskTest, aFullDownstreamTableRefusesTheSixthCaller) {
  const uint16_t port = test::freePort();
  ListeningNode listening(port);
  fillNodeTable(40);
  std::vector<PeerLink> kept;
  // Five links put straight into table B fill it before the sixth caller arrives.
  for (int i = 0; i < 5; ++i) {
    kept.push_back(peerLink());
    tableB().add(kept.back().link->key(), kept.back().link);
  }
  PeerLink sixth = caller(120, port);
  task.decide(sixth.link, header(), type(0));
  auto [told, last] = heard(*sixth.peer);
  EXPECT_EQ(last, 31);
  // More than five code-4 messages shows a second batch was sent when it was refused.
  EXPECT_GT(told, 5) << "pointed elsewhere on arrival and again on refusal";
  EXPECT_LE(told, 25);
  EXPECT_EQ(tableB().count(), 5u);
}

TEST_F(NodeTaskTest, transferCallersFillTableCUpToItsLimit) {
  const uint16_t port = test::freePort();
  ListeningNode listening(port);
  // With a limit of 1, the second transfer caller finds table C full.
  configuration->setIncomingTransferLimit(1);
  auto node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, port));
  node->setAnnouncedAddress(node->address());
  // The socket address differs from the announced one; the task keys the transfer link by the
  // socket address.
  const InternetAddress socketAddress(kLoopback, 40404);
  PeerLink first = peerLink(node, 0, socketAddress);
  task.decide(first.link, header(), type(1));
  ASSERT_EQ(tableC().count(), 1u);
  EXPECT_EQ(first.link->node()->address(), socketAddress) << "known by its socket address";
  EXPECT_TRUE(tableC().contains(nodeKey(socketAddress)));
  EXPECT_FALSE(first.peer->endOfStream(200));

  PeerLink second = caller(120, port);
  task.decide(second.link, header(), type(1));
  // The over-limit caller first gets 32, then the close with 31.
  EXPECT_EQ(second.peer->receive().code(), 32);
  EXPECT_EQ(heard(*second.peer).second, 31);
  EXPECT_EQ(tableC().count(), 1u);
}

// The task's rounds of acceptOne on a thread of their own, for as long as this lives.
class Serving {
 public:
  // The thread holds task by reference, so a Serving must be destroyed before the task it serves;
  // acceptOne is called in a loop until the destructor sets stop_.
  explicit Serving(NodeTask& task)
      : thread_([this, &task] {
          while (!stop_) task.acceptOne();
        }) {}
  ~Serving() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(NodeTaskTest, acceptOneTakesARealCaller) {
  // acceptOne needs a listening socket, so listen must succeed before Serving starts.
  ASSERT_TRUE(task.listen());
  // The caller listens on its own port for the probe back.
  Configuration far;
  far.setOwnAddress(kLoopback);
  far.setListeningPort(test::freePort());
  // The far node's own listener answers the task's probe back to far.listeningPort().
  ListeningNode farListener(far.listeningPort());
  Serving serving(task);
  auto node =
      std::make_shared<NodeDetails>(InternetAddress(kLoopback, configuration->listeningPort()));
  Connection link;
  // open runs the whole set-up with the serving task, using far as this side's configuration and
  // returning the task's header.
  NyProtocolHeader seen = link.open(Connection::kConfiguredTimeout, 0, node, far);
  EXPECT_EQ(seen.version(), 12710u);
  // The task records the link on its serving thread, so the check polls until the link appears.
  ASSERT_TRUE(eventually([&] { return tableB().count() == 1; }));
  auto theirs = tableB().values()[0]->node();
  EXPECT_EQ(theirs->address(), InternetAddress(kLoopback, far.listeningPort()));
  EXPECT_TRUE(nodes().contains(theirs->key()));
  // Exactly one answered exchange: the task probed the caller's port once and not again.
  EXPECT_EQ(farListener.answered(), 1) << "probed back once";
}

TEST_F(NodeTaskTest, slowCallersHoldUpNoOther) {
  // Served one after another, ten silent callers of a second each would outlast the
  // well-behaved caller's whole set-up.
  configuration->setConnectionTimeout(1);
  ASSERT_TRUE(task.listen());
  const uint16_t port = configuration->listeningPort();
  Serving serving(task);
  std::vector<std::unique_ptr<test::RawPeer>> silent;
  // Each silent caller connects and never sends, holding a set-up slot until the task lets it go.
  for (int i = 0; i < 10; ++i)
    silent.push_back(std::make_unique<test::RawPeer>(test::connectLoopback(port)));
  // This caller announces a port whose listener never answers: its probe back waits its
  // time out.
  NyConnection deaf;
  // Listening with a backlog but never accepting: a probe to this port connects but gets no
  // answer.
  deaf.listen(0, 4);
  auto stalling = negotiated(deaf.localAddress().port());

  Configuration far;
  far.setOwnAddress(kLoopback);
  far.setListeningPort(test::freePort());
  far.setConnectionTimeout(1);
  ListeningNode farListener(far.listeningPort());
  auto node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, port));
  Connection link;
  // Succeeds only if the task works on this caller while the silent ones and the stalled probe are
  // still pending.
  EXPECT_NO_THROW(link.open(Connection::kConfiguredTimeout, 0, node, far));
  ASSERT_TRUE(eventually([&] { return tableB().count() == 1; }));
  EXPECT_EQ(tableB().values()[0]->node()->address().port(), far.listeningPort());

  // The stalled probe gets its answer in the end, and so does its caller.
  EXPECT_EQ(stalling->receive(10000).code(), 33);
  for (auto& peer : silent) EXPECT_TRUE(peer->closedWithin(10000)) << "silent callers are let go";
}

TEST_F(NodeTaskTest, pastItsBoundsTheLeastAdvancedOldestCallerGivesWay) {
  // A long timeout keeps every caller in set-up for the whole test, so only the bounds close them.
  configuration->setConnectionTimeout(60);
  ASSERT_TRUE(task.listen());
  const uint16_t port = configuration->listeningPort();
  NyConnection deaf;
  deaf.listen(0, 4);
  std::vector<std::unique_ptr<test::RawPeer>> callers;
  // A silent caller from the address, once the task has taken it (its opening comes).
  auto call = [&](uint32_t from) {
    callers.push_back(std::make_unique<test::RawPeer>(test::connectLoopback(port, from)));
    // stirsWithin waits for the task's opening, proof the task has taken this caller into set-up.
    return callers.back()->stirsWithin(10000);
  };
  {
    Serving serving(task);
    // The oldest caller is through its set-up and being probed back, for as long as the test.
    callers.push_back(negotiated(deaf.localAddress().port()));
    // Silent callers of the same address, two more than the bound leaves room for: the two
    // oldest of them give way.
    for (size_t i = 0; i < NodeTask::kCallersPerAddress + 1; ++i) ASSERT_TRUE(call(kLoopback));
    EXPECT_TRUE(callers[1]->closedWithin(5000));
    EXPECT_TRUE(callers[2]->closedWithin(5000));
    // Callers of other addresses fill the rest; one more makes the oldest silent one of all
    // give way.
    uint32_t from = kLoopback;
    // Adds N - P callers, a new address every P callers, bringing the total in set-up to N, the
    // overall bound.
    for (size_t others = 0; NodeTask::kCallersPerAddress + others < NodeTask::kCallersAtOnce;
         ++others) {
      if (others % NodeTask::kCallersPerAddress == 0) ++from;
      ASSERT_TRUE(call(from));
    }
    // The N + 1st caller pushes past the overall bound; the oldest silent caller left, callers[3],
    // gives way.
    ASSERT_TRUE(call(from + 1));
    EXPECT_TRUE(callers[3]->closedWithin(5000));
  }
  // After the Serving thread stops, exactly N callers remain in set-up.
  EXPECT_EQ(task.callersInSetUp(), NodeTask::kCallersAtOnce);
  for (size_t i = 0; i < callers.size(); ++i) {
    // Callers 1 to 3 were closed above; every other one, the negotiated caller included, must
    // still be open.
    if (i >= 1 && i <= 3) continue;
    EXPECT_FALSE(callers[i]->closedWithin(0)) << "caller " << i;
  }
}

TEST_F(NodeTaskTest, considerScoresByTheSpeedBand) {
  auto suiting = std::make_shared<NodeDetails>(InternetAddress(1, 1));
  suiting->setSpeed(120);
  auto slower = std::make_shared<NodeDetails>(InternetAddress(2, 2));
  slower->setSpeed(20);
  auto faster = std::make_shared<NodeDetails>(InternetAddress(3, 3));
  faster->setSpeed(10000);
  task.consider(suiting);
  task.consider(slower);
  task.consider(faster);
  // A node at 120 scores 132, one at 20 scores 96, and one at 10000 scores 129 or 132.
  EXPECT_EQ(suiting->score(), 132u);
  EXPECT_EQ(slower->score(), 96u);
  EXPECT_TRUE(faster->score() == 129u || faster->score() == 132u);
  EXPECT_EQ(nodes().count(), 3u);
  // A known node keeps its record and takes the new score.
  auto again = std::make_shared<NodeDetails>(InternetAddress(2, 2));
  again->setSpeed(20);
  task.consider(again);
  // Considering the same address again keeps the first record in the table; the score lands on
  // that record, so slower's score is the one checked.
  EXPECT_EQ(nodes().get(again->key()), slower);
  EXPECT_EQ(slower->score(), 96u);
}

TEST_F(NodeTaskTest, theNodeTableIsTrimmedToItsBest) {
  fillNodeTable(600);
  auto best = std::make_shared<NodeDetails>(InternetAddress(0x0B000001, 1));
  best->setScore(255);
  nodes().add(best->key(), best);
  // 600 filled, one added and one removed leave 600 entries, well above the trim limit.
  nodes().remove(nodeKey(InternetAddress(0x0A000000, 3129)));
  task.trimNodeTable();
  // Trimming keeps 240 entries, and the one scored 255 is among them.
  EXPECT_EQ(nodes().count(), 240u);
  EXPECT_TRUE(nodes().contains(best->key()));
  task.trimNodeTable();
  EXPECT_EQ(nodes().count(), 240u) << "below the limit nothing happens";
}

TEST_F(NodeTaskTest, theNodeListIsSavedAndLoadedInBounds) {
  {
    std::ofstream out(configuration->nodeReferenceFile());
    NyNodeAddress converter;
    // The unreadable first line is skipped; loading stops at 49 of the 100 good lines.
    out << "not a node address\n";
    for (int i = 0; i < 100; ++i)
      out << converter.encode(InternetAddress(0x0A000100 + i, 3129)) << "\n";
  }
  task.loadNodeList();
  EXPECT_EQ(nodes().count(), 49u) << "loading stops past 0.08 of the table size";

  auto best = std::make_shared<NodeDetails>(InternetAddress(0x0B000001, 7));
  best->setScore(255);
  nodes().add(best->key(), best);
  fillNodeTable(30);
  // The table now holds 49 loaded, best, and 30 filled, 80 nodes; saving writes 60 of them with
  // the 255-scored one first.
  task.saveNodeList();
  auto saved = loadNodeAddresses(configuration->nodeReferenceFile());
  EXPECT_EQ(saved.size(), 60u);
  EXPECT_EQ(saved.front(), best->address());
}

TEST_F(NodeTaskTest, aNodeListThatIsNoFileGoesAsideAndALongOneIsReadInPart) {
  const std::string file = configuration->nodeReferenceFile();
  // A named pipe at the list's path must be moved aside, not read, or loading could block.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  task.loadNodeList();
  EXPECT_EQ(nodes().count(), 0u);
  // The pipe is renamed to .bad and nothing remains at the original name.
  EXPECT_TRUE(std::filesystem::is_fifo(file + ".bad")) << "moved aside unread";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));

  std::string text;
  for (int i = 1; i <= 20; ++i) text += "127.0.0.1:" + std::to_string(40000 + i) + "\n";
  // 20 addresses plus kMaxLines - 10 junk lines make kMaxLines + 10 lines, ten past the bound.
  for (size_t i = 0; i < NodeListFile::kMaxLines - 10; ++i) text += "junk\n";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  task.loadNodeList();
  EXPECT_EQ(nodes().count(), 20u);
  // .bad is already taken by the pipe, so the over-long file is copied whole to .bad.1.
  EXPECT_EQ(readFile(file + ".bad.1"), text) << "the whole file is kept before it is cut";
  const std::string log = readFile(dir / "task.log");
  EXPECT_NE(log.find(file + " is a named pipe, not a regular file: set aside as " + file +
                     ".bad; the node list starts empty"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(file +
                     ": 10 lines past the first 10000 or longer than 1024 bytes left "
                     "out; the whole file is kept as " +
                     file + ".bad.1"),
            std::string::npos)
      << log;
  // Junk lines read are kMaxLines - 20; with kMaxLines at 10000 that is 9980: ten listed by
  // number, then 9970 more.
  EXPECT_NE(log.find(file + ": lines 21, 22, 23, 24, 25, 26, 27, 28, 29, 30 and 9970 more named "
                            "no node"),
            std::string::npos)
      << log;
  // Once saved, the list is within its bounds and read whole.
  task.saveNodeList();
  // After saving, the junk lines survive as comments and the file fits within kMaxLines, so
  // nothing is left out.
  const NodeListFile saved = readNodeListFile(file);
  EXPECT_EQ(saved.leftOut, 0u);
  EXPECT_EQ(saved.comments.size(), NodeListFile::kMaxLines - 20);
  EXPECT_EQ(saved.entries.size(), 20u);
}

TEST_F(NodeTaskTest, theNodeListIsReplacedWholeAndNeverEmptiedOfItsSeeds) {
  const std::string file = configuration->nodeReferenceFile();
  {
    std::ofstream out(file);
    out << "127.0.0.1:40001\n127.0.0.1:40002\n";
  }
  // A second name of the old file: a rewrite in place would change what it reads too.
  const auto before = dir / "Noderef.before";
  // A second name on the same inode: it changes only if the file is written in place.
  std::filesystem::create_hard_link(file, before);
  // An empty table models a node whose seeds all failed; saving it must not erase the seeds.
  ASSERT_EQ(nodes().count(), 0u) << "a node that knows nobody now, its seeds having failed";
  task.saveNodeList();
  EXPECT_EQ(readFile(before), "127.0.0.1:40001\n127.0.0.1:40002\n")
      << "the list is written beside the old one and renamed over it";
  EXPECT_EQ(loadNodeAddresses(file), (std::vector<InternetAddress>{
                                         InternetAddress(kLoopback, 40001),
                                         InternetAddress(kLoopback, 40002)}))
      << "the seeds its user gave are not written over with nothing";
  // No temporary file is left beside the list after the rename.
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

TEST_F(NodeTaskTest, pruneOneDropsTheFirstLinkPastItsAge) {
  // Ages are taken at this time, however long the cases take to run.
  const int64_t now = 1700000000;
  configuration->setKeywords({"music", "", "jazz"});  // half of 4 bytes: 2
  struct Case {
    uint32_t speed;
    uint32_t similarity;
    int64_t age;
    bool dropped;
  } cases[] = {
      {500, 10, 900, false}, {500, 10, 901, true}, {120, 10, 300, false},
      {120, 10, 301, true},  {100, 10, 30, false}, {100, 10, 31, true},
      {500, 1, 50, false},   {500, 1, 51, true},   {500, 2, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed << " " << c.similarity << " " << c.age);
    auto node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, 9));
    node->setSpeed(c.speed);
    node->setSimilarity(c.similarity);
    PeerLink p = peerLink(node, now - c.age);
    tableA().add(node->key(), p.link);
    // One pruneOne call drops at most this single link; the table is cleared between cases.
    task.pruneOne(now);
    EXPECT_EQ(tableA().empty(), c.dropped);
    tableA().clear();
  }
  configuration->setKeywords({"", "", ""});
  auto dissimilar = std::make_shared<NodeDetails>(InternetAddress(kLoopback, 9));
  dissimilar->setSpeed(500);
  PeerLink p = peerLink(dissimilar, now - 100);
  tableA().add(dissimilar->key(), p.link);
  task.pruneOne(now);
  // With only empty keywords, similarity 0 at age 100 is kept, though similarity 1 at 51 was
  // dropped above.
  EXPECT_EQ(tableA().count(), 1u) << "without keywords the similarity rule never applies";
}

TEST_F(NodeTaskTest, theSurplusTimerDropsOldOrNewestLinks) {
  const int64_t now = nowSeconds();
  std::vector<PeerLink> links;
  // Ports equal to the ages give each link a distinct key; all are fast and similar, so pruneOne's
  // limit is far off.
  for (int64_t age : {100, 80, 60, 40}) {
    auto node =
        std::make_shared<NodeDetails>(InternetAddress(kLoopback, static_cast<uint16_t>(age)));
    node->setSpeed(500);
    node->setSimilarity(50);
    links.push_back(peerLink(node, now - age));
    tableA().add(node->key(), links.back().link);
  }
  test::runAsTask(resource, [&] {
    // A timer tick mail drives step through pruneOne and the surplus check.
    resource->mails().post(kNodeTaskNumber, Mail(kTimerTickMail, std::make_shared<VLong>(0)));
    return task.step();
  });
  // Nothing is old enough for pruneOne; the newest link (40 s) is too young to go.
  EXPECT_EQ(tableA().count(), 4u);
  // With one outgoing link allowed, the four links left after this are surplus.
  configuration->setOutgoingLinkCount(1);
  auto old = std::make_shared<NodeDetails>(InternetAddress(kLoopback, 1000));
  old->setSpeed(500);
  links.push_back(peerLink(old, now - 1000));
  tableA().add(old->key(), links.back().link);
  // Removing the 40 s link leaves 60 s as the newest.
  tableA().remove(nodeKey(InternetAddress(kLoopback, 40)));
  test::runAsTask(resource, [&] {
    resource->mails().post(kNodeTaskNumber, Mail(kTimerTickMail, std::make_shared<VLong>(0)));
    return task.step();
  });
  EXPECT_FALSE(tableA().contains(old->key())) << "pruneOne first";
  EXPECT_FALSE(tableA().contains(nodeKey(InternetAddress(kLoopback, 60)))) << "then the newest";
  // One tick drops pruneOne's link and one newest link, leaving 100 s and 80 s even though the
  // limit is 1.
  EXPECT_EQ(tableA().count(), 2u);
}

TEST_F(NodeTaskTest, mailsOfTheNodeTask) {
  ASSERT_TRUE(task.listen());
  int results[3] = {};
  Mail answer;
  test::runAsTask(
      resource,
      [&] {
        auto node = std::make_shared<NodeDetails>(InternetAddress(5, 5));
        node->setSpeed(120);
        resource->mails().post(kNodeTaskNumber, Mail(kNodeDetailsMail, node));
        Mail restart(kRestartMail);
        restart.setSource(1);
        resource->mails().post(kNodeTaskNumber, restart);
        resource->mails().post(kNodeTaskNumber, Mail(kTerminateMail));
        // Three steps handle the three mails in posting order: node details, restart, terminate.
        for (int& result : results) result = task.step();
        answer = resource->mails().receive(1);
        return 0;
      },
      1);
  EXPECT_EQ(results[0], kGoOn);
  EXPECT_TRUE(nodes().contains(nodeKey(InternetAddress(5, 5))));
  EXPECT_EQ(results[1], kGoOn);
  EXPECT_EQ(answer.kind(), static_cast<uint32_t>(kRestartMail));
  // Argument 1 means the restart succeeded; the task is listening again and the start bit is set.
  EXPECT_EQ(answer.argument(), 1);
  EXPECT_TRUE(task.listening());
  EXPECT_NE(resource->events().bits(kStartFlag) & kNodeStartBit, 0u)
      << "the restart is seen as done";
  EXPECT_EQ(results[2], kTerminate);

  // A port that cannot be had: argument 2.
  NyConnection squatter;
  const uint16_t taken = test::freePort();
  // The squatter holds the port, so the restart's listen fails and the answer carries 2.
  squatter.listen(taken, 4);
  configuration->setListeningPort(taken);
  test::runAsTask(
      resource,
      [&] {
        Mail restart(kRestartMail);
        restart.setSource(1);
        resource->mails().post(kNodeTaskNumber, restart);
        task.step();
        answer = resource->mails().receive(1);
        return 0;
      },
      1);
  EXPECT_EQ(answer.argument(), 2);
}

TEST_F(NodeTaskTest, aShortLinkTableAsksTheLinkTaskOnceHoweverManyRoundsPass) {
  configuration->setOutgoingLinkCount(2);
  // Rounds as quick as a busy listener's: the task is woken again and again without mail.
  std::atomic<bool> done = false;
  // Wakes the task every 5 ms without mail, so steps come back fast with nothing to handle.
  std::thread waking([&] {
    while (!done) {
      resource->mails().wake(kNodeTaskNumber);
      sleepMs(5);
    }
  });
  test::runAsTask(resource, [&] {
    for (int round = 0; round < 20; ++round) EXPECT_EQ(task.step(), kGoOn);
    return 0;
  });
  done = true;
  waking.join();
  // Twenty short rounds with too few links post only one request to the link task.
  EXPECT_EQ(resource->mails().length(kLinkTaskNumber), 1u);
}

TEST_F(NodeTaskTest, aMailWhoseHandlingFailsIsLoggedAndTheTaskGoesOn) {
  // A path in a missing folder makes the reload throw with the system's message.
  configuration->setNodeReferenceFile((dir / "no such folder" / "Noderef.txt").string());
  int result = -1;
  test::runAsTask(resource, [&] {
    resource->mails().post(kNodeTaskNumber, Mail(kReloadNodeListMail));
    result = task.step();
    return 0;
  });
  EXPECT_EQ(result, kGoOn);
  const std::string log = readFile(dir / "task.log");
  const size_t line = log.find("NodeTask: 例外: ");
  ASSERT_NE(line, std::string::npos);
  // The system message already ends in a newline and the log adds its own, so a blank line
  // follows.
  EXPECT_NE(log.find("Noderef.txt: No such file or directory\n\n", line), std::string::npos)
      << "the message keeps its own line end";
}

TEST_F(NodeTaskTest, terminateStopsTheLinkTaskAndSavesTheList) {
  fillNodeTable(3);
  // With kLinkingBit set, terminate has a running link task to stop.
  resource->events().set(kLinkFlag, kLinkingBit);
  std::thread linkTask([&] {
    // The link task sees the stop request, then ends its procedure.
    EXPECT_TRUE(EngineFixture::eventually(
        [&] { return (resource->events().bits(kLinkFlag) & kStopLinkingBit) != 0; }));
    // Clearing kLinkingBit after kStopLinkingBit appears ends the link task's procedure as
    // terminate requests.
    resource->events().clear(kLinkFlag, kLinkingBit);
  });
  test::runAsTask(resource, [&] {
    task.terminate();
    return 0;
  });
  linkTask.join();
  // The three filled nodes reach the list file, so terminate saved it.
  EXPECT_EQ(loadNodeAddresses(configuration->nodeReferenceFile()).size(), 3u);
}

}  // namespace
}  // namespace mivel
