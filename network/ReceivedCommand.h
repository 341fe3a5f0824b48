#pragma once

#include <memory>

#include "network/Connection.h"
#include "network/NodeDetails.h"
#include "protocol/NyRawCommand.h"
#include "runtime/Object.h"

namespace mivel {

// A command that arrived on a link, not yet decoded, with the peer's record and the link it
// came on (to answer on). The body of a received-command mail.
class ReceivedCommand : public Object {
 public:
  ReceivedCommand(std::shared_ptr<NyRawCommand> command, std::shared_ptr<NodeDetails> node,
                  std::shared_ptr<Connection> connection)
      : command_(std::move(command)), node_(std::move(node)), connection_(std::move(connection)) {}

  NyRawCommand& command() const { return *command_; }
  const std::shared_ptr<NodeDetails>& node() const { return node_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<NyRawCommand> command_;
  std::shared_ptr<NodeDetails> node_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace mivel
