#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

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

  // Longest sleep while nothing happens; a mail, a readable link or a link entering a table
  // ends it at once.
  static constexpr int64_t kIdleWaitMs = 1000;

  // The sockets a pass reads: every link's, or only those found ready.
  using Ready = std::optional<std::unordered_set<int>>;

  ConnectionTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  void initialize() override;
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kConnectionStartBit; }

  // One step: waits for a mail or a link with something to read; then handles the mail, or
  // reads the links that are ready.
  int step();
  // Polls the links of table A, then B, then C (all, or the ready ones), unless the commands
  // already read are not yet digested.
  void pollLinks(const Ready& ready = std::nullopt);
  // Gives each link of the table a millisecond to deliver one command.
  void pollTable(ConnectionTable& table, bool skipBusy, const Ready& ready = std::nullopt);
  // The same for the incoming transfer links that are not busy, when their lock is free.
  void pollTransferLinks(const Ready& ready = std::nullopt);
  // Handles one received command; true when the link is to be dropped.
  bool handle(std::unique_ptr<NyRawCommand> command, const std::shared_ptr<Connection>& link);
  // Sends the command of a kind 11 mail to the links it names.
  void sendRequest(const std::shared_ptr<Object>& body);

 private:
  bool backlogged();
  // The sockets of the links a pass would read; returns how long the step may wait.
  int64_t watchLinks(std::vector<pollfd>& fds);

  ConnectionTable& tableA_;
  ConnectionTable& tableB_;
  ConnectionTable& tableC_;
};

}  // namespace mivel
