#include "runtime/TaskBase.h"

#include <cstdio>

#include "runtime/Environment.h"
#include "runtime/Numbers.h"

namespace mivel {

namespace {
constexpr uint32_t kReleaseBit = 0x80000000;
}  // namespace

TaskBase::TaskBase(Environment& environment, std::shared_ptr<TaskResource> resource,
                   uint32_t number)
    : Task(std::move(resource), number), replyBox_(number + 1), environment_(environment) {}

void TaskBase::request(uint32_t box, Mail mail) {
  mail.setSource(replyBox_);
  resource().mails().post(box, std::move(mail));
}

Mail TaskBase::receiveReply() { return resource().mails().receive(replyBox_); }

Configuration& TaskBase::configuration() { return environment_.configuration(); }

bool TaskBase::initializeLogged(std::string* failure) {
  try {
    initialize();
    return true;
  } catch (const std::exception& e) {
    deadLog("initialize Exception: " + describeException(e));
    if (failure) *failure = e.what();
  } catch (...) {
    deadLog("initialize Exception: unknown");
    if (failure) *failure = "unknown failure";
  }
  return false;
}

int TaskBase::main() {
  thread_ = Thread::current();
  waitAll(kStartFlag, startBit());
  const bool initialized = initializeLogged(&startFailure_);
  // Cleared either way: the starter learns at once whether this task came up, instead of waiting
  // out its time-out for a task that has already ended.
  clearFlag(kStartFlag, startBit());
  if (!initialized) return kFailure;
  // The starter releases every task at once by setting all 32 bits. The top bit belongs to no
  // task and is never cleared, so a task that comes late to the gate passes it even when a task
  // released before it has already ended and cleared its own bit.
  waitAll(kStartFlag, kReleaseBit);
  for (;;) {
    setFlag(kStartFlag, startBit());
    int result = kFailure;
    try {
      result = control();
    } catch (const std::exception& e) {
      result = kFailure;
      deadLog("control Excetpion: " + describeException(e));
    } catch (...) {
      result = kFailure;
      deadLog("control Excetpion: unknown");
    }
    // Whatever terminate meets, the bit is cleared: the front end must see this task gone.
    try {
      terminate();
    } catch (const std::exception& e) {
      deadLog("terminate Exception: " + describeException(e));
    }
    clearFlag(kStartFlag, startBit());
    if (result == kTerminate) {
      log("Terminate");
      return 0;
    }
    if (result == kContinue) {
      log("Continue");
      if (!initializeLogged()) return kFailure;
      continue;
    }
    deadLog("Failure");
    return kFailure;
  }
}

int TaskBase::run() {
  int result = kFailure;
  try {
    char text[16];
    std::snprintf(text, sizeof text, "start %08X", osThreadId());
    log(text);
    result = main();
  } catch (const std::exception& e) {
    result = kFailure;
    try {
      deadLog("root Exception: " + describeException(e));
    } catch (...) {
      // Nothing more can be reported when the log itself fails.
    }
  } catch (...) {
    result = kFailure;
  }
  return result;
}

}  // namespace mivel
