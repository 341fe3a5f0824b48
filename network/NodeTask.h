#pragma once

#include <cstdint>
#include <memory>

#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "protocol/NyConnection.h"
#include "runtime/TaskBase.h"

namespace mivel {

// This node's place in the mesh: listens and decides for each caller whether to keep it,
// refuse it with a reason or point it elsewhere; asks the link task for outgoing links when
// there are too few; prunes outgoing links; scores the nodes it meets; keeps the node table
// in bounds and in step with the node list file.
class NodeTask : public TaskBase {
 public:
  // Timer tags.
  static constexpr int64_t kSurplusTimer = 0;
  static constexpr int64_t kPruneTimer = 1;
  static constexpr int64_t kSaveTimer = 2;
  static constexpr int kBacklog = 128;
  // Seconds the listener waits for a caller once the first caller has come.
  static constexpr uint32_t kListenSeconds = 10;

  NodeTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  void initialize() override;
  void terminate() override;
  int control() override;
  uint32_t startBit() const override { return kNodeStartBit; }

  // One step: trim the table, then a mail if one comes within 50 ms, else take a caller.
  int step();
  void pruneNewest();
  // Ages count to now (0: the current time).
  void pruneOne(int64_t now = 0);
  // A new listening connection on the configured port; true when it listens. Why it does not is
  // left in `failure` when one is given.
  bool listen(std::string* failure = nullptr);
  void acceptOne();
  void pointElsewhere(size_t count, Connection& link);
  bool probeBack(const InternetAddress& address);
  void consider(std::shared_ptr<NodeDetails> node);
  void trimNodeTable();
  void saveNodeList();
  void loadNodeList();

  bool listening() const { return listener_ != nullptr && listener_->isListening(); }
  // Decides about a caller whose link has been negotiated (the rules of acceptOne).
  void decide(const std::shared_ptr<Connection>& link, const NyProtocolHeader& header,
              const NyConnectionType& connectionType);

 private:
  int handleMail(const Mail& mail);
  void onTimer(int64_t tag);
  // Waits for a caller for the listener's waiting time, giving way to mail.
  bool callerWaiting();
  void logException(const std::exception& e);
  uint32_t ownSpeed();

  NodeTable& nodeTable_;
  ConnectionTable& tableA_;
  ConnectionTable& tableB_;
  ConnectionTable& tableC_;
  std::unique_ptr<NyConnection> listener_;
  uint32_t listenSeconds_ = 0;
};

}  // namespace mivel
