#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "control/LinkTask.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NySpeed.h"
#include "support/EngineFixture.h"

namespace mivel {
namespace {

using test::EngineFixture;
using test::kLoopback;

// A node that takes one caller and speaks the protocol with the given version.
class OldNode {
 public:
  explicit OldNode(uint32_t version) : port_(test::freePort()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    sa.sin_port = htons(port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("listen");
    }
    thread_ = std::thread([this, version] {
      try {
        test::RawPeer peer(::accept(listener_, nullptr, nullptr));
        peer.handshake(version);
        for (int i = 0; i < 3; ++i) peer.receive();
        NySpeed speed;
        speed.setSpeed(120);
        NyConnectionType type;
        NyNodeDetails details;
        details.setAddress(kLoopback);
        details.setPort(port_);
        peer.send(speed);
        peer.send(type);
        peer.send(details);
        farewell_ = peer.receive().code();
        closed_ = peer.endOfStream();
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    });
  }
  ~OldNode() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  void finish() { thread_.join(); }
  int farewell() const { return farewell_; }
  bool closed() const { return closed_; }
  const std::string& failure() const { return failure_; }

 private:
  uint16_t port_;
  int listener_ = -1;
  int farewell_ = -1;
  bool closed_ = false;
  std::string failure_;
  std::thread thread_;
};

// A node that answers its callers like a node of this system, the given number of them.
class AnsweringNode {
 public:
  explicit AnsweringNode(int calls = 1) {
    configuration_.setOwnAddress(kLoopback);
    configuration_.setListeningPort(test::freePort());
    listener_.listen(configuration_.listeningPort(), 4);
    thread_ = std::thread([this, calls] {
      // Long enough for the walks between two calls, which wait seconds for a stop request.
      listener_.setTimeout(20, 0);
      try {
        for (int i = 0; i < calls; ++i) {
          listener_.wait(NyConnection::kWaitReadOrQueued);
          auto [connection, header] = listener_.accept();
          NyConnectionType type;
          links_.push_back(std::make_unique<Connection>());
          links_.back()->answer(header, std::move(connection), configuration_, type);
          ++answered_;
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~AnsweringNode() { finish(); }
  uint16_t port() const { return configuration_.listeningPort(); }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  // Read after finish.
  int answered() const { return answered_; }

 private:
  Configuration configuration_;
  NyConnection listener_;
  std::vector<std::unique_ptr<Connection>> links_;
  int answered_ = 0;
  std::thread thread_;
};

class LinkTaskTest : public ::testing::Test, public EngineFixture {
 protected:
  std::shared_ptr<NodeDetails> known(uint16_t port, uint32_t address = kLoopback) {
    auto node = std::make_shared<NodeDetails>(InternetAddress(address, port));
    nodes().add(node->key(), node);
    return node;
  }
  uint32_t linkBits() { return resource->events().bits(kLinkFlag); }

  LinkTask task{environment, resource};
};

TEST_F(LinkTaskTest, anEmptyNodeTableEndsAtOnceAndClearsTheLinkingBit) {
  EXPECT_EQ(task.linkProcedure(), 1);
  EXPECT_EQ(task.handle(Mail(kMakeLinkMail)), kGoOn);
  EXPECT_EQ(linkBits() & kLinkingBit, 0u);
  EXPECT_EQ(task.handle(Mail(kTerminateMail)), kTerminate);
}

TEST_F(LinkTaskTest, withEveryNodeLinkedTheProcedureDoesNotAskForMore) {
  auto up = known(1001);
  auto down = known(1002);
  PeerLink a = peerLink(up);
  PeerLink b = peerLink(down);
  tableA().add(up->key(), a.link);
  tableB().add(down->key(), b.link);
  EXPECT_EQ(task.linkProcedure(), 1) << "all skipped: not CONTINUE";
  EXPECT_EQ(nodes().count(), 2u);
}

TEST_F(LinkTaskTest, itselfAndAddressZeroAreForgotten) {
  known(configuration->listeningPort());
  known(3129, 0);
  EXPECT_EQ(task.linkProcedure(), 1);
  EXPECT_TRUE(nodes().empty());
}

TEST_F(LinkTaskTest, aNodeOfAnotherVersionIsToldAndForgotten) {
  OldNode old(12709);
  auto node = known(old.port());
  EXPECT_EQ(task.linkProcedure(), 1);
  old.finish();
  ASSERT_EQ(old.failure(), "");
  EXPECT_EQ(old.farewell(), 97) << "NyLowVersion";
  EXPECT_TRUE(old.closed());
  EXPECT_FALSE(nodes().contains(node->key()));
  EXPECT_EQ(node->score(), 96u);
  EXPECT_TRUE(tableA().empty());
}

TEST_F(LinkTaskTest, linksAreMadeAndFailuresForgotten) {
  AnsweringNode answering;
  auto good = known(answering.port());
  auto gone = known(test::freePort());
  gone->setScore(200);  // tried first
  EXPECT_EQ(task.linkProcedure(), kContinue) << "short of links with a node still known";
  EXPECT_TRUE(tableA().contains(good->key()));
  EXPECT_EQ(good->score(), 124u) << "a link costs its node 4";
  EXPECT_EQ(good->speed(), 120u);
  EXPECT_FALSE(nodes().contains(gone->key()));
  EXPECT_EQ(gone->score(), 168u);
}

TEST_F(LinkTaskTest, aNodeThatRefusedRestsUntilTheUserAsksForIt) {
  configuration->setOutgoingLinkCount(0);  // one link is enough
  int64_t now = 1000;
  task.setClock([&] { return now; });
  AnsweringNode full(2);
  auto node = known(full.port());
  EXPECT_EQ(task.linkProcedure(), kGoOn);
  ASSERT_TRUE(tableA().contains(node->key()));
  // The full node closes the link; the connection task takes it out of table A.
  now += 3;
  tableA().remove(node->key());

  now += 5;
  EXPECT_EQ(task.linkProcedure(), 1) << "its only node rests: nobody to link to";
  EXPECT_TRUE(tableA().empty()) << "not called again";
  EXPECT_TRUE(nodes().contains(node->key())) << "resting, not forgotten";

  // The console's connect, with a record of its own for the address.
  auto asked = std::make_shared<NodeDetails>(node->address());
  nodes().add(asked->key(), asked);
  EXPECT_EQ(task.handle(LinkTask::askedByUser(asked)), kGoOn);
  EXPECT_TRUE(tableA().contains(node->key())) << "called at once";
  full.finish();
  EXPECT_EQ(full.answered(), 2);
}

TEST_F(LinkTaskTest, aStopRequestEndsTheProcedureAfterTheAttemptInProgress) {
  auto first = known(test::freePort());
  first->setScore(200);
  auto second = known(test::freePort());
  resource->events().set(kLinkFlag, kStopLinkingBit);
  EXPECT_EQ(task.linkProcedure(), kGoOn);
  EXPECT_FALSE(nodes().contains(first->key()));
  EXPECT_TRUE(nodes().contains(second->key())) << "not tried";
  EXPECT_EQ(linkBits() & kStopLinkingBit, 0u) << "the request is taken";
}

}  // namespace
}  // namespace mivel
