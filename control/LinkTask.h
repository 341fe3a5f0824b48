#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "control/Refusals.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "platform/Clock.h"
#include "runtime/TaskBase.h"

namespace mivel {

// Makes outgoing mesh links: when the node task asks (mail kind 13), walks the known nodes
// best first and connects to them until enough links are up or it is told to stop (bit 0x2
// of event flag 2). Bit 0x1 of that flag is set while it works. Nodes that refused a link lately
// rest (see Refusals), unless the user asks for one.
class LinkTask : public TaskBase {
 public:
  // The argument of a link request the user made for one node, the mail's body.
  static constexpr int32_t kAskedByUser = 1;

  LinkTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  // The request to link to this node now, whatever its rest.
  static Mail askedByUser(std::shared_ptr<NodeDetails> node);

  void initialize() override {}
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kLinkStartBit; }

  int handle(const Mail& mail);
  // One walk over the known nodes: 0 when done, CONTINUE when worth another walk, 1 when
  // there is nobody (left) to link to.
  int linkProcedure();

  // Whole seconds; the current time unless a test sets its own.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

 private:
  // Whether another task asked to stop linking; the request is taken (its bit cleared).
  bool stopRequested(uint32_t waitMs);

  NodeTable& nodeTable_;
  ConnectionTable& tableA_;
  ConnectionTable& tableB_;
  Refusals refusals_;
  std::function<int64_t()> clock_ = [] { return nowSeconds(); };
};

}  // namespace mivel
