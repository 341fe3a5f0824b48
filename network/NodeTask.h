#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "protocol/NyConnection.h"
#include "runtime/PeriodicSave.h"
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
  // Callers whose links are being set up at once, in all and from one address; past either
  // bound the least advanced of them, oldest first, gives way to a newcomer.
  static constexpr size_t kCallersAtOnce = 64;
  static constexpr size_t kCallersPerAddress = 8;

  NodeTask(Environment& environment, std::shared_ptr<TaskResource> resource);
  ~NodeTask() override;

  void initialize() override;
  void terminate() override;
  int control() override;
  uint32_t startBit() const override { return kNodeStartBit; }

  // One step: trim the table, then a mail if one waits, else one round of acceptOne.
  int step();
  void pruneNewest();
  // Ages count to now (0: the current time).
  void pruneOne(int64_t now = 0);
  // A new listening connection on the configured port; true when it listens. Why it does not is
  // left in `failure` when one is given.
  bool listen(std::string* failure = nullptr);
  // Serves the callers for one round: waits on the listener, the mailbox and the sockets
  // of every caller whose link is being set up, takes the new callers and moves each caller
  // on as far as its bytes allow. Each caller has its own time limits, so that a slow one
  // never holds up another.
  void acceptOne();
  void pointElsewhere(size_t count, Connection& link);
  bool probeBack(const InternetAddress& address);
  void consider(std::shared_ptr<NodeDetails> node);
  void trimNodeTable();
  void saveNodeList();
  void loadNodeList();

  bool listening() const { return listener_ != nullptr && listener_->isListening(); }
  // Callers whose links are being set up or probed back.
  size_t callersInSetUp() const { return callers_.size(); }
  // Decides about a caller whose link has been negotiated (the rules of acceptOne).
  void decide(const std::shared_ptr<Connection>& link, const NyProtocolHeader& header,
              const NyConnectionType& connectionType);

 private:
  struct Caller;

  int handleMail(const Mail& mail);
  void onTimer(int64_t tag);
  void logException(const std::exception& e);
  uint32_t ownSpeed();
  // The rules that need no probe back; true when they settled the caller's fate.
  bool decideUnprobed(const std::shared_ptr<Connection>& link, const NyProtocolHeader& header,
                      const NyConnectionType& connectionType);
  // The rules from the probe back on.
  void decideProbed(const std::shared_ptr<Connection>& link, const NyConnectionType& connectionType,
                    bool reached);
  void takeCallers();
  void makeRoomFor(uint32_t address);
  // Moves the caller on; true once it has been dealt with.
  bool moveOn(Caller& caller);
  void startProbe(Caller& caller);
  // Ends a caller whose time is up, as a failed wait would.
  void giveUp(Caller& caller);
  // Ends a caller that gives way to a newcomer.
  void letGo(Caller& caller);
  // The caller's time limits from now on: one wait, and a whole stage.
  void restartClock(Caller& caller, int64_t now);

  NodeTable& nodeTable_;
  ConnectionTable& tableA_;
  ConnectionTable& tableB_;
  ConnectionTable& tableC_;
  std::unique_ptr<NyConnection> listener_;
  // A listener that failed to accept is left alone until then (monotonic ms).
  int64_t listenerRestsUntil_ = 0;
  std::vector<std::unique_ptr<Caller>> callers_;
  PeriodicSave nodeListSave_{"node list", "every minute"};
};

}  // namespace mivel
