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
  connection.sendCommand(speed);
  connection.sendCommand(type);
  connection.sendCommand(details);
}

Negotiation receiveNegotiation(NyConnection& connection) {
  Negotiation result;
  bool haveSpeed = false;
  bool haveType = false;
  for (;;) {
    std::unique_ptr<NyRawCommand> command = connection.receiveCommand();
    switch (static_cast<CommandCode>(command->code())) {
      case CommandCode::Speed:
        result.speed.decode(*command);
        haveSpeed = true;
        break;
      case CommandCode::ConnectionType:
        result.connectionType.decode(*command);
        haveType = true;
        break;
      case CommandCode::NodeDetails:
        result.nodeDetails.decode(*command);
        if (!haveSpeed || !haveType) throw ReceiveError(0);
        return result;
      default:
        throw ReceiveError(0);
    }
  }
}

}  // namespace mivel
