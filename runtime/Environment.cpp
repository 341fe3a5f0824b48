#include <map>
#include <memory>
#include <mutex>

#include "platform/Thread.h"
#include "runtime/Environment.h"
#include "runtime/RateLimit.h"

namespace mivel {

// The tables' classes need not be known here: each shared_ptr deletes its own.
Environment::Environment()
    : uploadRate_(std::make_unique<RateLimit>()), downloadRate_(std::make_unique<RateLimit>()) {}
Environment::~Environment() = default;

Environment& ThreadSingleton::get() {
  static std::mutex mutex;
  static std::map<uint32_t, std::unique_ptr<Environment>> environments;
  std::lock_guard lock(mutex);
  auto& slot = environments[Thread::currentOsThreadId()];
  if (!slot) slot = std::make_unique<Environment>();
  return *slot;
}

}  // namespace mivel
