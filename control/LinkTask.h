#pragma once

#include <cstdint>
#include <memory>

#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "runtime/TaskBase.h"

namespace mivel {

// Makes outgoing mesh links: when the node task asks (mail kind 13), walks the known nodes
// best first and connects to them until enough links are up or it is told to stop (bit 0x2
// of event flag 2). Bit 0x1 of that flag is set while it works.
class LinkTask : public TaskBase {
 public:
  LinkTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  void initialize() override {}
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kLinkStartBit; }

  int handle(const Mail& mail);
  // One walk over the known nodes: 0 when done, CONTINUE when worth another walk, 1 when
  // there is nobody (left) to link to.
  int linkProcedure();

 private:
  // Whether another task asked to stop linking; the request is taken (its bit cleared).
  bool stopRequested(uint32_t waitMs);

  NodeTable& nodeTable_;
  ConnectionTable& tableA_;
  ConnectionTable& tableB_;
};

}  // namespace mivel
