#include "FuzzEngine.h"

#include <unistd.h>

#include "FuzzTarget.h"
#include "platform/Clock.h"
#include "runtime/Log.h"
#include "runtime/Numbers.h"
#include "ui/EngineTables.h"

namespace mivel::fuzz {

FuzzEngine::FuzzEngine(uint32_t address, uint16_t port) {
  // The engine makes its files in the working folder.
  FUZZ_CHECK(::chdir(scratchFolder().c_str()) == 0);
  logs::setDirectory(scratchFolder());
  // The engine's rests between steps would take most of each run.
  capSleeps(1);
  for (uint32_t box = 0; box <= kTimerTaskNumber + 1; ++box) resource->mails().registerBox(box);
  resource->mails().registerBox(kNoBox);
  resource->events().create(kStartFlag);
  resource->events().create(kLinkFlag);
  for (uint32_t lock = 0; lock < kLockCount; ++lock) resource->locks().create(lock);
  configuration->setOwnAddress(address);
  configuration->setListeningPort(port);
  configuration->setConnectionTimeout(1);
  buildEngineTables(environment, resource->locks(), configuration);
}

Bytes fileContent(size_t size) {
  Bytes content(size);
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return content;
}

}  // namespace mivel::fuzz
