#pragma once

#include <atomic>
#include <cstdint>

#include "platform/AutoResetEvent.h"
#include "platform/Exception.h"

namespace mivel {

class SynchronizerException : public Exception {
 public:
  using Exception::Exception;
};

// The event a task blocks on in every untimed wait; one per task, auto-reset.
class Synchronizer {
 public:
  static constexpr uint32_t kInfinite = AutoResetEvent::kInfinite;

  Synchronizer() = default;
  ~Synchronizer() { close(); }
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;

  void close() { closed_ = true; }
  void wait() { wait(kInfinite); }
  // True when signalled, false on time-out.
  bool wait(uint32_t timeoutMs);
  void signal();
  void reset();

 private:
  AutoResetEvent event_;
  std::atomic<bool> closed_{false};
};

}  // namespace mivel
