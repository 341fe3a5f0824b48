#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "network/Negotiation.h"
#include "protocol/NyConnection.h"
#include "protocol/NyProtocolHeader.h"

namespace mivel {

class Configuration;
class NyCommand;

// The set-up of one link, at either end, from the TCP connection to the end of the
// negotiation. It runs straight through when its connection waits (each wait up to the
// connection's time-out), or a step at a time for an owner that polls many sockets and keeps
// the connection waitless.
class LinkSetUp {
 public:
  // The answering end, over an accepted connection; with the header when the handshake is done.
  LinkSetUp(std::unique_ptr<NyConnection> accepted, const Configuration& configuration,
            std::optional<NyProtocolHeader> header = std::nullopt);
  // The calling end: the connection to the address is begun here.
  LinkSetUp(const InternetAddress& address, uint8_t linkType, bool probe,
            const Configuration& configuration);
  LinkSetUp(const LinkSetUp&) = delete;
  LinkSetUp& operator=(const LinkSetUp&) = delete;

  // Goes as far as the peer's bytes allow; true once the negotiation is over. A waitless
  // connection gives false when it needs more; a waiting one throws ConnectionTimeOut then.
  // Failures are thrown; the set-up is then to be closed.
  bool advance();
  // Ends a failed set-up, or a probe that has its answer: the peer is told NyClose, except a
  // caller that never completed its handshake, which is just let go.
  void close() noexcept;

  NyConnection& connection() { return *connection_; }
  // Hands the connection over once the set-up is over, waiting again like any link's.
  std::unique_ptr<NyConnection> release();
  bool shookHands() const { return header_.has_value(); }
  const NyProtocolHeader& header() const { return *header_; }
  const Negotiation& peer() const { return *peer_; }

 private:
  std::unique_ptr<NyConnection> connection_;
  const Configuration& configuration_;
  bool answering_;
  uint8_t linkType_ = 0;
  bool probe_ = false;
  std::optional<NyProtocolHeader> header_;
  NegotiationReader reader_;
  std::optional<Negotiation> peer_;
  bool sent_ = false;
};

// Sends the command (NyClose when none) on an open connection and closes it, even when sending
// fails; that failure is passed on.
void sendAndClose(NyConnection& connection, NyCommand* command = nullptr);

}  // namespace mivel
