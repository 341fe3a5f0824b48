// The Environment's tables are built and closed here, with the task that builds the engine,
// because only this end of the stack knows every table's class.
#include "runtime/Environment.h"

#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "runtime/Numbers.h"
#include "runtime/SemaphoreResource.h"
#include "values/Configuration.h"

namespace mivel {

void Environment::initialize(SemaphoreResource& locks,
                             std::shared_ptr<Configuration> configuration) {
  initialized_ = true;
  configuration_ = std::move(configuration);
  nodeTable_ = std::make_shared<NodeTable>(locks, kNodeTableLock);
  connectionTableA_ = std::make_shared<ConnectionTable>(locks, kConnectionTableALock);
  connectionTableB_ = std::make_shared<ConnectionTable>(locks, kConnectionTableBLock);
  connectionTableC_ = std::make_shared<ConnectionTable>(locks, kConnectionTableCLock);
  connectionTableD_ = std::make_shared<ConnectionTable>(locks, kConnectionTableDLock);
}

void Environment::close() {
  if (!initialized_) return;
  initialized_ = false;
  if (nodeTable_) nodeTable_->close();
  // Closing a link table sends every peer NyClose.
  for (auto* table :
       {&connectionTableA_, &connectionTableB_, &connectionTableC_, &connectionTableD_}) {
    if (*table) (*table)->close();
  }
  nodeTable_.reset();
  connectionTableA_.reset();
  connectionTableB_.reset();
  connectionTableC_.reset();
  connectionTableD_.reset();
}

}  // namespace mivel
