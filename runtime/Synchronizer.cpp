/*
 * Guards each operation on the task's auto-reset event: once close has been called, wait, signal
 * and reset throw SynchronizerException instead.
 */
#include "runtime/Synchronizer.h"

namespace mivel {

bool Synchronizer::wait(uint32_t timeoutMs) {
  if (closed_) throw SynchronizerException("error wait");
  return event_.wait(timeoutMs);
}

void Synchronizer::signal() {
  if (closed_) throw SynchronizerException("error signal");
  event_.signal();
}

void Synchronizer::reset() {
  if (closed_) throw SynchronizerException("error reset");
  event_.reset();
}

}  // namespace mivel
