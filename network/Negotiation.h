#pragma once

#include <cstdint>

#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NySpeed.h"

namespace mivel {

class Configuration;
class NyConnection;

// What a node tells about itself when a link opens.
struct Negotiation {
  NySpeed speed;
  NyConnectionType connectionType;
  NyNodeDetails nodeDetails;
};

// Sends this node's speed, the link type with its flags, and its own details.
void sendNegotiation(NyConnection& connection, const Configuration& configuration, uint8_t linkType,
                     bool probe);

// Reads the peer's three commands; speed and connection type come first in any order, node
// details end them. Anything else, or a missing one, is a ReceiveError. After a
// ConnectionTimeOut, read goes on with the commands read before it.
class NegotiationReader {
 public:
  Negotiation read(NyConnection& connection);

 private:
  Negotiation result_;
  bool haveSpeed_ = false;
  bool haveType_ = false;
};

// The peer's three commands, read in one go.
Negotiation receiveNegotiation(NyConnection& connection);

}  // namespace mivel
