/*
 * Runs save callbacks and reports, as event lines, only the changes between working and failing.
 * failureOf turns the outcome into text, and run and runLast compare that text with the shared
 * failing_ flag.
 */
#include "runtime/PeriodicSave.h"

#include <exception>

#include "runtime/EventLines.h"

namespace mivel {

std::string failureOf(const std::function<void()>& save) {
  try {
    save();
    return {};
  } catch (const std::exception& e) {
    // An empty what() is replaced, because empty text is how success is reported.
    return e.what()[0] != '\0' ? e.what() : "unknown failure";
  } catch (...) {
    return "unknown failure";
  }
}

bool PeriodicSave::run(const std::function<void()>& save) {
  const std::string failure = failureOf(save);
  if (failure.empty()) {
    if (failing_) postEvent(what_ + " saved again");
    failing_ = false;
    return true;
  }
  if (!failing_) postEvent(what_ + " not saved: " + failure + "; tried again " + period_);
  failing_ = true;
  return false;
}

bool PeriodicSave::runLast(const std::function<void()>& save) {
  const std::string failure = failureOf(save);
  if (!failure.empty()) {
    postEvent(what_ + " not saved at stop: " + failure);
  } else if (failing_) {
    postEvent(what_ + " saved again");
  }
  failing_ = !failure.empty();
  return failure.empty();
}

}  // namespace mivel
