/*
 * Exercises the tables that hold live links and the Connection objects in them, each paired with a
 * peer end from EngineFixture that the test can read and write. Putting a different link under a
 * used key, or removing a key, closes the displaced link with NyClose. Tables given an event name
 * post "made" and "lost" lines. linkedTo matches nodes by either address but only by the announced
 * port. Connection's quiet stamps, negotiation reading, open/answer handshake and probe are run
 * against a listener answering on its own thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/Negotiation.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NySpeed.h"
#include "runtime/EventLines.h"
#include "support/EngineFixture.h"

namespace mivel {
namespace {

using test::EngineFixture;
using test::kLoopback;

class ConnectionTableTest : public ::testing::Test, public EngineFixture {};

TEST_F(ConnectionTableTest, aLinkLeavesItsTableWithNyClose) {
  auto first = peerLink();
  auto second = peerLink(first.link->node());
  // Adding the same link twice under its key must be a no-op: the link stays open.
  tableA().add(first.link->key(), first.link);
  tableA().add(first.link->key(), first.link);
  EXPECT_TRUE(first.link->connection().isOpen()) << "the same link again changes nothing";

  // Another link under the key in use closes the first one.
  tableA().add(first.link->key(), second.link);
  EXPECT_EQ(tableA().count(), 1u);
  EXPECT_EQ(first.peer->receive().code(), 31);
  EXPECT_TRUE(first.peer->endOfStream());
  EXPECT_FALSE(first.link->connection().isOpen());
  EXPECT_TRUE(tableA().holds(second.link));
  EXPECT_FALSE(tableA().holds(first.link)) << "its key is in use, but by another link";

  // A peer that is gone does not keep its link in the table.
  second.peer.reset();
  tableA().remove(second.link->key());
  EXPECT_EQ(tableA().count(), 0u);
  EXPECT_FALSE(second.link->connection().isOpen());
  tableA().remove(second.link->key());
}

TEST_F(ConnectionTableTest, aNamedTableTellsOfItsLinksMadeAndLost) {
  auto events = eventLines().subscribe();
  auto silent = peerLink();
  // tableC has no event name, so this add and remove produce no lines. Only tableA, named
  // "upstream" below, reports its link.
  tableC().add(silent.link->key(), silent.link);
  tableC().remove(silent.link->key());
  auto link = peerLink();
  const std::string address = link.link->node()->address().toString();
  tableA().setEventName("upstream");
  tableA().add(link.link->key(), link.link);
  tableA().remove(link.link->key());
  std::vector<std::string> told;
  for (const EventLine& line : events->take()) {
    EXPECT_TRUE(line.detail) << "links are told of only on request";
    told.push_back(line.text);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"upstream link to " + address + " made",
                                            "upstream link to " + address + " lost"}));
}

TEST_F(ConnectionTableTest, linkedToMatchesEitherAddressButOnlyTheAnnouncedPort) {
  // The node is seen at one address but announces another, with port 4000. linkedTo(port, address)
  // accepts either address, but only together with port 4000.
  auto node = std::make_shared<NodeDetails>(InternetAddress(0x0A000001, 4000));
  node->setAnnouncedAddress(0xC0000207, 4000);
  auto peer = peerLink(node);
  tableB().add(node->key(), peer.link);
  EXPECT_TRUE(tableB().linkedTo(4000, 0x0A000001));
  EXPECT_TRUE(tableB().linkedTo(4000, 0xC0000207));
  EXPECT_FALSE(tableB().linkedTo(4001, 0x0A000001));
  EXPECT_FALSE(tableB().linkedTo(4000, 0x0A000002));
  auto unannounced = peerLink();
  tableC().add(unannounced.link->key(), unannounced.link);
  // A plain peer link has no announced address, so even its own port and the loopback address do
  // not match.
  EXPECT_FALSE(tableC().linkedTo(unannounced.link->node()->address().port(), kLoopback))
      << "a node without an announced address is not matched";
}

TEST_F(ConnectionTableTest, stampsOfANewLink) {
  // The link is opened at second 1000 and its second stamp starts at 1005, so quietFor30 first
  // holds at 1036, 31 seconds past it. The checks below show that both quiet tests need strictly
  // more than 30 or 20 seconds since their stamp: 2030 and 2020 are still not quiet.
  auto peer = peerLink(nullptr, 1000);
  Connection& link = *peer.link;
  EXPECT_EQ(link.openedAt(), 1000);
  EXPECT_FALSE(link.quietFor30(1035)) << "the second stamp starts five seconds ahead";
  EXPECT_TRUE(link.quietFor30(1036));
  link.stampSecond(2000);
  EXPECT_FALSE(link.quietFor30(2030));
  link.stampFirst(2000);
  EXPECT_FALSE(link.quietFor20(2020));
  EXPECT_TRUE(link.quietFor20(2021));
}

TEST_F(ConnectionTableTest, aNegotiationNeedsSpeedAndTypeInAnyOrderThenNodeDetails) {
  NySpeed speed;
  speed.setSpeed(77);
  NyConnectionType type;
  type.setLinkType(1);
  NyNodeDetails details;
  details.setPort(4321);
  NyClose close;
  // Speed and connection type may come in either order, but both must come before node details.
  // Leaving one out, or sending NyClose instead, makes receiveNegotiation throw ReceiveError.
  struct Case {
    std::vector<NyCommand*> sent;
    bool accepted;
  } cases[] = {
      {{&speed, &type, &details}, true},
      {{&type, &speed, &details}, true},
      {{&speed, &details}, false},
      {{&type, &details}, false},
      {{&speed, &close}, false},
  };
  for (const Case& c : cases) {
    // The trace shows only the number of commands sent, and three cases share size 2.
    SCOPED_TRACE(c.sent.size());
    PeerLink p = peerLink();
    for (NyCommand* command : c.sent) p.peer->send(*command);
    if (c.accepted) {
      Negotiation peer = receiveNegotiation(p.link->connection());
      EXPECT_EQ(peer.speed.speed(), 77u);
      EXPECT_EQ(peer.connectionType.linkType(), 1);
      EXPECT_EQ(peer.nodeDetails.port(), 4321u);
    } else {
      EXPECT_THROW(receiveNegotiation(p.link->connection()), ReceiveError);
    }
  }
}

// A listener answering one caller on a thread, as the node task would.
struct Answerer {
  // Listens on the configuration's listening port with a backlog of 16 and a 3-second wait. The
  // configuration is held by reference and must outlive the Answerer.
  explicit Answerer(const Configuration& configuration) : configuration(configuration) {
    listener.setTimeout(3, 0);
    listener.listen(configuration.listeningPort(), 16);
  }
  void answerOne() {
    // Any exception thrown in the thread is kept as text in failure, because a throw escaping a
    // std::thread would end the process. The tests assert it is empty after joining.
    thread = std::thread([this] {
      try {
        listener.wait(NyConnection::kWaitReadOrQueued);
        auto [connection, header] = listener.accept();
        node = link.answer(header, std::move(connection), configuration, type);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
  }
  // Joining here keeps a still-joinable thread from being destroyed, which would call
  // std::terminate, when a test leaves early.
  ~Answerer() {
    if (thread.joinable()) thread.join();
  }
  const Configuration& configuration;
  NyConnection listener;
  Connection link;
  NyConnectionType type;
  std::shared_ptr<NodeDetails> node;
  std::string failure;
  std::thread thread;
};

TEST_F(ConnectionTableTest, openAndAnswerNegotiateBothRecords) {
  // The far node runs at speed 500 with the keywords film and music; this side shares only music.
  Configuration far;
  far.setOwnAddress(kLoopback);
  far.setListeningPort(test::freePort());
  far.setLineSpeed(500);
  far.setKeywords({"film", "music", ""});
  Answerer answerer(far);
  answerer.answerOne();

  configuration->setKeywords({"music", "", ""});
  auto node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, far.listeningPort()));
  Connection link;
  // open performs the whole handshake and fills node from the far side's answer. The results are
  // speed 500 and keyword 1 "music". Similarity is 5, from the shared five-letter word. The state
  // is kAnnouncedSame because the node was reached at the address it announces.
  NyProtocolHeader header = link.open(Connection::kConfiguredTimeout, 0, node, *configuration);
  answerer.thread.join();
  ASSERT_EQ(answerer.failure, "");

  EXPECT_EQ(header.version(), 12710u);
  EXPECT_EQ(link.node(), node);
  EXPECT_EQ(node->speed(), 500u);
  EXPECT_EQ(node->keyword(1), "music");
  EXPECT_EQ(node->similarity(), 5u);
  EXPECT_EQ(node->state(), NodeDetails::kAnnouncedSame);
  EXPECT_EQ(answerer.type.linkType(), 0);
  EXPECT_FALSE(answerer.type.probeFlag());
  // The answering side records the caller under the caller's listening port, not the port its
  // connection came from, and with the caller's configured speed of 120.
  EXPECT_EQ(answerer.node->address(), InternetAddress(kLoopback, configuration->listeningPort()))
      << "the caller is known by its announced port";
  EXPECT_EQ(answerer.node->speed(), 120u);

  // The link carries commands afterwards, and close says NyClose.
  link.close();
  EXPECT_EQ(answerer.link.connection().receiveCommand()->code(), 31);
}

TEST_F(ConnectionTableTest, aProbeSucceedsOnlyWhereANodeAnswers) {
  Configuration far;
  far.setOwnAddress(kLoopback);
  far.setListeningPort(test::freePort());
  {
    Answerer answerer(far);
    answerer.answerOne();
    Connection probe;
    // The answering side sees the probe as a link with the probe flag and link type 1, and reads
    // NyClose on it as soon as the probe is over.
    EXPECT_TRUE(probe.probe(InternetAddress(kLoopback, far.listeningPort()), *configuration));
    answerer.thread.join();
    ASSERT_EQ(answerer.failure, "");
    EXPECT_TRUE(answerer.type.probeFlag());
    EXPECT_EQ(answerer.type.linkType(), 1);
    EXPECT_EQ(answerer.link.connection().receiveCommand()->code(), 31) << "closed after the probe";
  }
  Connection nobody;
  // Nothing listens on a fresh free port, so the connect fails and probe returns false.
  EXPECT_FALSE(nobody.probe(InternetAddress(kLoopback, test::freePort()), *configuration));

  // A node that answers the handshake but then says nothing: false after the time-out.
  NyConnection silent;
  // Binding a free port and then reading localAddress back gives the port actually bound, which
  // the probe dials.
  silent.listen(test::freePort(), 4);
  const uint16_t port = silent.localAddress().port();
  std::thread accepting([&] {
    silent.setTimeout(3, 0);
    silent.wait(NyConnection::kWaitReadOrQueued);
    auto accepted = silent.accept();
    // Holding the accepted connection for 1.5 seconds keeps it open past the one-second connection
    // timeout set below. The probe therefore fails by waiting, not by finding a closed socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  configuration->setConnectionTimeout(1);
  Connection patient;
  EXPECT_FALSE(patient.probe(InternetAddress(kLoopback, port), *configuration));
  accepting.join();
}

}  // namespace
}  // namespace mivel
