#pragma once

#include <cstdint>
#include <memory>

#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "protocol/NyRawCommand.h"
#include "runtime/TaskBase.h"

namespace mivel {

// Owns the traffic on established links: polls every link of tables A, B and C for commands,
// drops links that fail or that the peer closes, hands the other commands to the control task,
// and sends commands on behalf of other tasks (mail kind 11).
class ConnectionTask : public TaskBase {
 public:
  // Mails waiting in the box of the control, query or key task past which links are not read:
  // their commands would only pile up in memory faster than those tasks take them.
  static constexpr uint32_t kInboundBacklog = 64;

  ConnectionTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  void initialize() override {}
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kConnectionStartBit; }

  // One step: a mail if one comes within 10 ms, else one polling pass.
  int step();
  // Polls every link of table A, then B, then C, unless the commands already read are not yet
  // digested.
  void pollLinks();
  // Gives every link of the table a millisecond to deliver one command.
  void pollTable(ConnectionTable& table, bool skipBusy);
  // The same for the incoming transfer links that are not busy, when their lock is free.
  void pollTransferLinks();
  // Handles one received command; true when the link is to be dropped.
  bool handle(std::unique_ptr<NyRawCommand> command, const std::shared_ptr<Connection>& link);
  // Sends the command of a kind 11 mail to the links it names.
  void sendRequest(const std::shared_ptr<Object>& body);

 private:
  bool backlogged();

  ConnectionTable& tableA_;
  ConnectionTable& tableB_;
  ConnectionTable& tableC_;
};

}  // namespace mivel
