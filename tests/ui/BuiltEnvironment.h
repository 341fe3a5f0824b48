#pragma once

#include <memory>

#include "runtime/Environment.h"
#include "runtime/Numbers.h"
#include "runtime/SemaphoreResource.h"
#include "support/InTempFolder.h"
#include "ui/EngineTables.h"
#include "values/Configuration.h"

namespace mivel::test {

// An environment with every table, built as the engine builds it, in a temporary working folder
// (where it makes its table files); closed at the end.
class BuiltEnvironment : public InTempFolder {
 public:
  BuiltEnvironment() {
    for (uint32_t i = 0; i < kLockCount; ++i) locks.create(i);
    buildEngineTables(environment, locks, std::make_shared<Configuration>());
  }
  ~BuiltEnvironment() { closeEngineTables(environment); }

  SemaphoreResource locks;
  Environment environment;
};

}  // namespace mivel::test
