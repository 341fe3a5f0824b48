/*
 * Connection holds one NyConnection and the NodeDetails of its peer. open calls a node and answer
 * takes an incoming call, both through a LinkSetUp. On success the set-up's socket is released
 * into connection_, the node is updated from the negotiated header, and markOpened sets the
 * opening time and the second stamp. probe only checks that an address answers. close records the
 * closing time once and sends a final command, while the stamp and quiet methods compare seconds
 * against the two stamps.
 */
#include "network/Connection.h"

#include <algorithm>
#include <optional>

#include "network/LinkSetUp.h"
#include "platform/Clock.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

// Seconds the second stamp starts ahead of the opening, so that a new link is not asked for
// keys at once.
constexpr int64_t kSecondStampLead = 5;

// 0 means the clock's current seconds; any other value is used as given, so a real time of 0
// cannot be passed.
int64_t orNow(int64_t now) {
  return now == 0 ? nowSeconds() : now;
}

// Runs a calling set-up straight through: each wait up to the time-out, the whole within its
// allowance.
void runCalling(LinkSetUp& setUp, uint32_t timeoutSeconds) {
  NyConnection& connection = setUp.connection();
  // The time-out bounds each wait, while the deadline bounds the whole set-up.
  connection.setTimeout(timeoutSeconds, 0);
  connection.setDeadline(Connection::allowanceMs(timeoutSeconds));
  setUp.advance();
  connection.clearDeadline();
}

}  // namespace

uint32_t Connection::configuredTimeout(const Configuration& configuration) {
  // A negative configured time-out becomes 0.
  return static_cast<uint32_t>(std::max<int32_t>(0, configuration.connectionTimeout()));
}

Connection::Connection() = default;

Connection::~Connection() = default;

void Connection::markOpened(int64_t now) {
  opened_ = orNow(now);
  // E.g. opened at 1000, the second stamp is 1005, so quietFor30 first holds at 1036.
  secondStamp_ = opened_ + kSecondStampLead;
}

int64_t Connection::allowanceMs(uint32_t timeoutSeconds) {
  // Widening before multiplying keeps large time-outs from overflowing 32 bits: 10 s gives 10,000
  // ms times kSetUpTimeouts.
  return static_cast<int64_t>(timeoutSeconds) * 1000 * NyConnection::kSetUpTimeouts;
}

NyProtocolHeader Connection::open(int32_t timeoutSeconds, uint8_t linkType,
                                  std::shared_ptr<NodeDetails> node,
                                  const Configuration& configuration) {
  // kConfiguredTimeout selects the configured value; any other negative value becomes 0.
  const uint32_t timeout = timeoutSeconds == kConfiguredTimeout
                               ? configuredTimeout(configuration)
                               : static_cast<uint32_t>(std::max<int32_t>(0, timeoutSeconds));
  const InternetAddress address = node->address();
  LinkSetUp setUp(address, linkType, false, configuration);
  try {
    runCalling(setUp, timeout);
    const Negotiation& peer = setUp.peer();
    node->update(configuration, address, setUp.header(), peer.speed, peer.connectionType,
                 peer.nodeDetails);
  } catch (...) {
    // The failure that matters is the one being passed on.
    setUp.close();
    throw;
  }
  // connection_ and node_ are set only once the whole set-up and the node update have succeeded,
  // so a failed open leaves this Connection as it was.
  connection_ = setUp.release();
  node_ = std::move(node);
  markOpened();
  return setUp.header();
}

bool Connection::probe(const InternetAddress& address, const Configuration& configuration) {
  std::optional<LinkSetUp> setUp;
  bool reached = false;
  try {
    // Built inside the try, so a failing construction also counts as unreachable; only
    // std::exception is caught.
    setUp.emplace(address, NyConnectionType::kTransferLink, true, configuration);
    runCalling(*setUp, configuredTimeout(configuration));
    reached = true;
  } catch (const std::exception&) {
    reached = false;
  }
  // The answer is known; a failed farewell changes nothing.
  if (setUp) setUp->close();
  return reached;
}

std::shared_ptr<NodeDetails> Connection::answer(const NyProtocolHeader& header,
                                                std::unique_ptr<NyConnection> connection,
                                                const Configuration& configuration,
                                                NyConnectionType& connectionType) {
  // Within the deadline that accept gave the whole set-up.
  connection->setTimeout(configuredTimeout(configuration), 0);
  LinkSetUp setUp(std::move(connection), configuration, header);
  try {
    setUp.advance();
    return answered(setUp, configuration, connectionType);
  } catch (...) {
    // The failure that matters is the one being passed on.
    setUp.close();
    throw;
  }
}

std::shared_ptr<NodeDetails> Connection::answered(LinkSetUp& setUp,
                                                  const Configuration& configuration,
                                                  NyConnectionType& connectionType) {
  // The node is keyed by the socket's remote address, since an incoming call names no node
  // beforehand.
  const InternetAddress remote = setUp.connection().remoteAddress();
  auto node = std::make_shared<NodeDetails>(remote);
  const Negotiation& peer = setUp.peer();
  node->update(configuration, remote, setUp.header(), peer.speed, peer.connectionType,
               peer.nodeDetails);
  connectionType = peer.connectionType;
  connection_ = setUp.release();
  // The deadline that accept set for the set-up must not cut off the link's later traffic.
  connection_->clearDeadline();
  node_ = node;
  markOpened();
  return node;
}

void Connection::close(NyCommand* command, int64_t now) {
  // Without a socket there is nothing to close and no closing time is recorded.
  if (!connection_) return;
  int64_t open = 0;
  // Only a close that finds closed_ still 0 records its time; a later close keeps the first time
  // but still sends and closes.
  closed_.compare_exchange_strong(open, orNow(now));
  sendAndClose(*connection_, command);
}

void Connection::closeQuietly(NyCommand* command, int64_t now) noexcept {
  try {
    close(command, now);
  } catch (...) {
    // The socket is closed all the same.
  }
}

void Connection::adopt(std::unique_ptr<NyConnection> connection, std::shared_ptr<NodeDetails> node,
                       int64_t openedAt) {
  connection_ = std::move(connection);
  node_ = std::move(node);
  markOpened(openedAt);
}

uint32_t Connection::age(int64_t now) const {
  if (!connection_) return 0;
  // A now earlier than the opening gives 0 rather than a wrapped huge age.
  return static_cast<uint32_t>(std::max<int64_t>(0, orNow(now) - opened_));
}

bool Connection::quietFor30(int64_t now) const {
  // Strictly more than 30 seconds: a gap of exactly 30 is not yet quiet.
  return orNow(now) - secondStamp_ > 30;
}

bool Connection::quietFor20(int64_t now) const {
  // Strictly more than 20 seconds since the first stamp.
  return orNow(now) - firstStamp_ > 20;
}

void Connection::stampFirst(int64_t now) {
  firstStamp_ = orNow(now);
}

void Connection::stampSecond(int64_t now) {
  secondStamp_ = orNow(now);
}

}  // namespace mivel
