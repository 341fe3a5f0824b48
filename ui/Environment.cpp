// The Environment's tables are built and closed here, with the task that builds the engine,
// because only this end of the stack knows every table's class.
#include "runtime/Environment.h"

#include "runtime/SemaphoreResource.h"
#include "values/Configuration.h"

namespace mivel {

void Environment::initialize(SemaphoreResource& locks, std::shared_ptr<Configuration> configuration) {
  (void)locks;
  initialized_ = true;
  configuration_ = std::move(configuration);
}

void Environment::close() {
  if (!initialized_) return;
  initialized_ = false;
}

}  // namespace mivel
