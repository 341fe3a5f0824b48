#pragma once

#include <cstdint>
#include <memory>

#include "protocol/WireBytes.h"
#include "runtime/Environment.h"
#include "runtime/TaskResource.h"
#include "values/Configuration.h"

namespace mivel::fuzz {

// The shared part of an engine, as its start-up builds it: mailboxes, flags, locks and every
// table, with a configuration on the given address and port, working in the scratch folder.
struct FuzzEngine {
  FuzzEngine(uint32_t address, uint16_t port);

  std::shared_ptr<TaskResource> resource = std::make_shared<TaskResource>();
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  Environment environment;
};

// Content of a file that no two blocks share.
Bytes fileContent(size_t size);

}  // namespace mivel::fuzz
