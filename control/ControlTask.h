#pragma once

#include <cstdint>
#include <memory>

#include "control/WorkerSupervisor.h"
#include "network/ReceivedCommand.h"
#include "runtime/TaskBase.h"

namespace mivel {

// The engine's dispatcher: turns every command that arrives on a link into work for the task
// that owns it, and once a second supervises the workers.
class ControlTask : public TaskBase {
 public:
  ControlTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  void initialize() override {}
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kControlStartBit; }

  int handle(const Mail& mail);
  // Passes one received command on, by its code. Whatever is wrong with it ends only its own
  // handling.
  void dispatch(const std::shared_ptr<ReceivedCommand>& received);
  // A third node a peer told of, for the node task.
  void anotherNode(const ReceivedCommand& received);
  // A query: to the query task; its keys to the key task, and while the node knows few nodes,
  // their holders to the node task.
  void query(const ReceivedCommand& received);

 private:
  WorkerSupervisor supervisor_;
};

}  // namespace mivel
