#include "network/Connection.h"

#include <algorithm>

#include "network/Negotiation.h"
#include "platform/Clock.h"
#include "protocol/NyCloseCommands.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

// Seconds the second stamp starts ahead of the opening, so that a new link is not asked for
// keys at once.
constexpr int64_t kSecondStampLead = 5;

int64_t orNow(int64_t now) {
  return now == 0 ? nowSeconds() : now;
}

// The whole set-up of a link may take this long, however the peer trickles its bytes.
int64_t setUpAllowanceMs(uint32_t timeoutSeconds) {
  return static_cast<int64_t>(timeoutSeconds) * 1000 * NyConnection::kSetUpTimeouts;
}

}  // namespace

uint32_t Connection::configuredTimeout(const Configuration& configuration) {
  return static_cast<uint32_t>(std::max<int32_t>(0, configuration.connectionTimeout()));
}

Connection::Connection() = default;

Connection::~Connection() = default;

void Connection::markOpened(int64_t now) {
  opened_ = orNow(now);
  secondStamp_ = opened_ + kSecondStampLead;
}

NyProtocolHeader Connection::open(int32_t timeoutSeconds, uint8_t linkType,
                                  std::shared_ptr<NodeDetails> node,
                                  const Configuration& configuration) {
  connection_ = std::make_unique<NyConnection>();
  const uint32_t timeout = timeoutSeconds == kConfiguredTimeout
                               ? configuredTimeout(configuration)
                               : static_cast<uint32_t>(std::max<int32_t>(0, timeoutSeconds));
  try {
    connection_->setTimeout(timeout, 0);
    connection_->setDeadline(setUpAllowanceMs(timeout));
    const InternetAddress address = node->address();
    NyProtocolHeader header = connection_->connect(address);
    sendNegotiation(*connection_, configuration, linkType, false);
    Negotiation peer = receiveNegotiation(*connection_);
    node->update(configuration, address, header, peer.speed, peer.connectionType, peer.nodeDetails);
    connection_->clearDeadline();
    node_ = std::move(node);
    markOpened();
    return header;
  } catch (...) {
    // The failure that matters is the one being passed on.
    closeQuietly();
    throw;
  }
}

bool Connection::probe(const InternetAddress& address, const Configuration& configuration) {
  connection_ = std::make_unique<NyConnection>();
  bool reached = false;
  try {
    const uint32_t timeout = configuredTimeout(configuration);
    connection_->setTimeout(timeout, 0);
    connection_->setDeadline(setUpAllowanceMs(timeout));
    connection_->connect(address);
    sendNegotiation(*connection_, configuration, NyConnectionType::kTransferLink, true);
    receiveNegotiation(*connection_);
    reached = true;
  } catch (const std::exception&) {
    reached = false;
  }
  // The answer is known; a failed farewell changes nothing.
  closeQuietly();
  return reached;
}

std::shared_ptr<NodeDetails> Connection::answer(const NyProtocolHeader& header,
                                                std::unique_ptr<NyConnection> connection,
                                                const Configuration& configuration,
                                                NyConnectionType& connectionType) {
  connection_ = std::move(connection);
  try {
    const InternetAddress remote = connection_->remoteAddress();
    auto node = std::make_shared<NodeDetails>(remote);
    connection_->setTimeout(configuredTimeout(configuration), 0);
    Negotiation peer = receiveNegotiation(*connection_);
    sendNegotiation(*connection_, configuration, peer.connectionType.linkType(), false);
    node->update(configuration, remote, header, peer.speed, peer.connectionType, peer.nodeDetails);
    connection_->clearDeadline();
    connectionType = peer.connectionType;
    node_ = node;
    markOpened();
    return node;
  } catch (...) {
    // The failure that matters is the one being passed on.
    closeQuietly();
    throw;
  }
}

void Connection::close(NyCommand* command) {
  if (!connection_) return;
  try {
    if (connection_->isOpen()) {
      if (command != nullptr) {
        connection_->sendCommand(*command);
      } else {
        NyClose farewell;
        connection_->sendCommand(farewell);
      }
    }
  } catch (...) {
    connection_->close();
    throw;
  }
  connection_->close();
}

void Connection::closeQuietly(NyCommand* command) noexcept {
  try {
    close(command);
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
  return static_cast<uint32_t>(std::max<int64_t>(0, orNow(now) - opened_));
}

bool Connection::quietFor30(int64_t now) const {
  return orNow(now) - secondStamp_ > 30;
}

bool Connection::quietFor20(int64_t now) const {
  return orNow(now) - firstStamp_ > 20;
}

void Connection::stampFirst(int64_t now) {
  firstStamp_ = orNow(now);
}

void Connection::stampSecond(int64_t now) {
  secondStamp_ = orNow(now);
}

}  // namespace mivel
