/*
 * Checks the text rows nodeListRows builds from the engine's four connection tables and its node
 * table, and the string ownAddressString gives. The fixture makes nodes that differ only by port
 * and opens each link over a Unix socket pair. The connection owns one end, and the fixture keeps
 * the other in ends. Rows are asked for at times measured from kOpened, so each link's age in them
 * is known exactly.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "protocol/NyNodeAddress.h"
#include "ui/BuiltEnvironment.h"
#include "ui/NodeList.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

class NodeListTest : public ::testing::Test, public test::BuiltEnvironment {
 protected:
  // The links go before their far ends do.
  ~NodeListTest() override { closeEngineTables(environment); }

  std::shared_ptr<NodeDetails> node(uint16_t port, NodeDetails::Keywords keywords = {}) {
    auto n = std::make_shared<NodeDetails>(InternetAddress(0x0A000001, port));
    n->setSpeed(120);
    n->setKeywords(keywords);
    return n;
  }
  // Links open at this time; the rows are listed at times the test chooses.
  static constexpr int64_t kOpened = 1700000000;

  void link(ConnectionTable& table, std::shared_ptr<NodeDetails> n) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The far end is kept in ends so it stays open while the test runs; the near end goes into the
    // connection.
    ends.emplace_back(fds[1]);
    auto connection = std::make_shared<Connection>();
    connection->adopt(NyConnection::fromSocket(Socket(fds[0]), n->address()), n, kOpened);
    // Keyed by n->key(), the same key the node table is filled with, which is how a node both
    // linked and known can be listed once.
    table.add(n->key(), connection);
  }

  std::vector<Socket> ends;
};

TEST_F(NodeListTest, oneRowPerLinkAndPerKnownNodeWithoutOne) {
  auto up = node(1, {"合法", "", "x"});
  link(environment.connectionTableA(), up);
  environment.nodeTable().add(up->key(), up);
  link(environment.connectionTableB(), node(2));
  link(environment.connectionTableC(), node(3));
  link(environment.connectionTableD(), node(4));
  auto waiting = node(5, {"a\tb", "\x1b[2J", ""});
  environment.nodeTable().add(waiting->key(), waiting);

  // Tables A to D give UP, DOWN, UL and DL rows in that order; known nodes without a link follow
  // as WAIT.
  std::vector<std::string> rows = nodeListRows(environment, kOpened);
  ASSERT_EQ(rows.size(), 5u) << "the linked node of the table is not listed again";
  // Keywords follow as tab-separated fields, so the empty keyword leaves two tabs in a row.
  EXPECT_EQ(rows[0], "UP\t10.0.0.1:1\t120.00\t0.00\t000:00\t合法\t\tx");
  EXPECT_EQ(rows[1].substr(0, 16), "DOWN\t10.0.0.1:2\t");
  EXPECT_EQ(rows[2].substr(0, 14), "UL\t10.0.0.1:3\t");
  EXPECT_EQ(rows[3].substr(0, 14), "DL\t10.0.0.1:4\t");
  EXPECT_EQ(rows[4], "WAIT\t10.0.0.1:5\t120.00\t0.00\t000:00\ta?b\t?[2J\t")
      << "a peer's control characters are not printed";

  // The age goes in minutes and seconds; a node without a link has none.
  for (auto [seconds, text] : {std::pair<int64_t, const char*>{75, "001:15"}, {59999, "999:59"}}) {
    // 75 s is 1 min 15 s, written 001:15. 59999 s is 999 min 59 s, written 999:59.
    rows = nodeListRows(environment, kOpened + seconds);
    EXPECT_NE(rows[0].find(std::string("\t") + text + "\t"), std::string::npos) << rows[0];
    EXPECT_NE(rows[4].find("\t000:00\t"), std::string::npos) << rows[4];
  }
}

TEST_F(NodeListTest, theOwnAddressString) {
  // The string must equal NyNodeAddress's encoding of the configured own address and listening
  // port.
  environment.configuration().setOwnAddress(0xC0000207);
  environment.configuration().setListeningPort(7743);
  NyNodeAddress converter;
  EXPECT_EQ(ownAddressString(environment), converter.encode(InternetAddress(0xC0000207, 7743)));
}

}  // namespace
}  // namespace mivel
