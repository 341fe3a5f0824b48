#include "search/KeyTask.h"

#include <algorithm>

#include "platform/Clock.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/MessageTimer.h"
#include "search/OwnKeys.h"
#include "values/Configuration.h"
#include "values/Variant.h"

namespace mivel {

namespace {

enum KeyTimerTag : int64_t {
  kAgeTag = 0,
  kOwnKeysTag = 1,
};

}  // namespace

KeyTask::KeyTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, std::move(resource), kKeyTaskNumber) {
  // The timer task is not running yet; the registrations wait in its box.
  registerTimer(*this, kKeyTaskNumber, 30, std::make_shared<VLong>(kAgeTag));
  registerTimer(*this, kKeyTaskNumber, 60, std::make_shared<VLong>(kOwnKeysTag));
}

void KeyTask::initialize() {
  environment().keyTable().clear();
  addOwnKeys();
}

int KeyTask::control() {
  for (;;) {
    int result = handleMail();
    if (result != 0) return result;
    sleepMs(10);
  }
}

int KeyTask::handleMail() {
  return handleMail(getMail());
}

int KeyTask::handleMail(const Mail& mail) {
  switch (mail.kind()) {
    case kTerminateMail:
      return kTerminate;
    case kTimerTickMail: {
      auto tag = mail.bodyAs<VLong>();
      if (!tag) return 0;
      if (tag->toLong() == kAgeTag) {
        environment().keyTable().tick30();
      } else if (tag->toLong() == kOwnKeysTag) {
        addOwnKeys();
      }
      return 0;
    }
    case kKeysMail: {
      auto box = mail.bodyAs<KeyBox>();
      if (!box) return 0;
      auto received = std::dynamic_pointer_cast<ReceivedKeyBox>(box);
      const int64_t source = received ? received->source() : 0;
      sleepMs(30);
      // These keys came from other nodes: whatever is wrong with them must not end the task.
      try {
        addKeys(std::move(box->array()), source);
      } catch (const Exception& e) {
        deadLog("addKeys: " + describeException(e));
      }
      return 0;
    }
    default:
      return 0;
  }
}

void KeyTask::addOwnKeys() {
  if (!environment().hasCacheHeaderTable()) return;
  // Read and stored under the key table's lock: an entry removed meanwhile takes its key out
  // after this, instead of this putting it back for the key's whole life.
  auto guard = environment().keyTable().hold();
  addKeys(completedKeys(environment().cacheHeaderTable(), configuration()));
}

void KeyTask::addKeys(KeyList keys, int64_t source) {
  storeKeys(
      environment().keyTable(), std::move(keys), configuration().keyLimit(),
      [this](const std::string& line) { log(line); }, source);
}

void storeKeys(KeyTable& table, KeyList keys, int64_t limit,
               const std::function<void(const std::string&)>& log, int64_t source) {
  if (keys.empty()) return;
  auto guard = table.hold();
  table.addKeyArray(keys, source);
  // The table keeps its own copies.
  keys.clear();
  if (static_cast<int64_t>(table.length()) > limit) {
    log("キー限界");
    table.trim(static_cast<uint32_t>(std::max<int64_t>(limit, 0) / 2));
    log("キークリア");
  }
}

}  // namespace mivel
