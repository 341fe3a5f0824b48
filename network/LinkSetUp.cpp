#include "network/LinkSetUp.h"

#include "protocol/NyCloseCommands.h"

namespace mivel {

namespace {

// A read that needs bytes which have not come yet: false for a waitless connection, whose
// owner comes back when its socket stirs; a failure for one that has waited its time.
template <class Read>
bool readOrWait(NyConnection& connection, Read read) {
  try {
    read();
    return true;
  } catch (const ConnectionTimeOut&) {
    if (!connection.waitless()) throw;
    return false;
  }
}

}  // namespace

LinkSetUp::LinkSetUp(std::unique_ptr<NyConnection> accepted, const Configuration& configuration,
                     std::optional<NyProtocolHeader> header)
    : connection_(std::move(accepted)),
      configuration_(configuration),
      answering_(true),
      header_(std::move(header)) {}

LinkSetUp::LinkSetUp(const InternetAddress& address, uint8_t linkType, bool probe,
                     const Configuration& configuration)
    : connection_(std::make_unique<NyConnection>()),
      configuration_(configuration),
      answering_(false),
      linkType_(linkType),
      probe_(probe) {
  connection_->beginConnect(address);
}

bool LinkSetUp::advance() {
  NyConnection& connection = *connection_;
  if (!header_ && !readOrWait(connection, [&] { header_ = connection.handshake(); })) return false;
  // The caller speaks first; the answering end replies with the link type it was asked for.
  if (!answering_ && !sent_) {
    sendNegotiation(connection, configuration_, linkType_, probe_);
    sent_ = true;
  }
  if (!peer_ && !readOrWait(connection, [&] { peer_ = reader_.read(connection); })) return false;
  if (answering_ && !sent_) {
    sendNegotiation(connection, configuration_, peer_->connectionType.linkType(), false);
    sent_ = true;
  }
  return true;
}

void LinkSetUp::close() noexcept {
  if (!connection_) return;
  if (answering_ && !header_) {
    connection_->close();
    return;
  }
  try {
    sendAndClose(*connection_);
  } catch (...) {
    // The socket is closed all the same.
  }
}

std::unique_ptr<NyConnection> LinkSetUp::release() {
  connection_->setWaitless(false);
  return std::move(connection_);
}

void sendAndClose(NyConnection& connection, NyCommand* command) {
  try {
    if (connection.isOpen()) {
      if (command != nullptr) {
        connection.sendCommand(*command);
      } else {
        NyClose farewell;
        connection.sendCommand(farewell);
      }
    }
  } catch (...) {
    connection.close();
    throw;
  }
  connection.close();
}

}  // namespace mivel
