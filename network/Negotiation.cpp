/*
 * Sends and reads the three commands that open a link. sendNegotiation builds speed, connection
 * type and node details from the configuration and sends them in that order. NegotiationReader
 * keeps what it has decoded in its members, so a read broken by a time-out resumes where it
 * stopped. receiveNegotiation reads with a fresh reader in one go.
 */
#include "network/Negotiation.h"

#include "protocol/NyConnection.h"
#include "values/Configuration.h"

namespace mivel {

void sendNegotiation(NyConnection& connection, const Configuration& configuration, uint8_t linkType,
                     bool probe) {
  NySpeed speed;
  speed.setSpeed(static_cast<uint32_t>(configuration.lineSpeed()));
  NyConnectionType type;
  type.setLinkType(linkType);
  type.setRejectFlag(configuration.refusalFlag());
  type.setProbeFlag(probe);
  NyNodeDetails details;
  details.setAddress(configuration.ownAddress());
  details.setPort(configuration.listeningPort());
  details.setKeywords(configuration.keywords());
  // Node details goes last because the reader takes it as the end of the negotiation.
  connection.sendCommand(speed);
  connection.sendCommand(type);
  connection.sendCommand(details);
}

Negotiation NegotiationReader::read(NyConnection& connection) {
  for (;;) {
    std::unique_ptr<NyRawCommand> command = connection.receiveCommand();
    switch (static_cast<CommandCode>(command->code())) {
      case CommandCode::Speed:
        result_.speed.decode(*command);
        haveSpeed_ = true;
        break;
      case CommandCode::ConnectionType:
        result_.connectionType.decode(*command);
        haveType_ = true;
        break;
      case CommandCode::NodeDetails:
        result_.nodeDetails.decode(*command);
        // Details are decoded before the check, so an early one still fails; a repeated speed or
        // type simply overwrites the earlier one.
        if (!haveSpeed_ || !haveType_) throw ReceiveError(0);
        return result_;
      default:
        throw ReceiveError(0);
    }
  }
}

Negotiation receiveNegotiation(NyConnection& connection) {
  return NegotiationReader().read(connection);
}

}  // namespace mivel
