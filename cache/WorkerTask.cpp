/*
 * Base for worker threads. main() runs work() and turns a std::exception into an error message and
 * the result -1. Workers report progress bytes that feed both a percentage and a 20-second speed
 * window. A stop request sets the worker's bit in the shared event flags when it has an entry
 * there, and is otherwise remembered locally. checkStop() and rest() turn either form into
 * WorkerTermianteEvent.
 */
#include "cache/WorkerTask.h"

#include <algorithm>

#include "runtime/Numbers.h"

namespace mivel {

namespace {
constexpr int64_t kSpeedWindowSeconds = 20;
constexpr uint32_t kStopBit = 1;
}  // namespace

WorkerTask::WorkerTask(std::shared_ptr<TaskResource> resource)
    : Task(std::move(resource), kNoBox) {}

// The thread must not outlive the object whose run() it executes.
WorkerTask::~WorkerTask() {
  join();
}

std::string WorkerTask::label() const {
  std::lock_guard lock(textMutex_);
  return label_;
}

void WorkerTask::setLabel(const std::string& label) {
  std::lock_guard lock(textMutex_);
  label_ = label;
}

std::string WorkerTask::errorMessage() const {
  std::lock_guard lock(textMutex_);
  return errorMessage_;
}

void WorkerTask::setErrorMessage(const std::string& message) {
  std::lock_guard lock(textMutex_);
  errorMessage_ = message;
}

void WorkerTask::addProgressAt(uint32_t n, int64_t now) {
  done_ += n;
  // Bytes add up for 20 seconds from the window's start, then a new window begins. With the start
  // at 100, a report at 115 adds to the window, while one at 120 restarts it with n at 120.
  if (windowStart_ + kSpeedWindowSeconds > now) {
    windowBytes_ += n;
  } else {
    windowBytes_ = n;
    windowStart_ = now;
  }
}

uint32_t WorkerTask::speedAt(int64_t now) const {
  int64_t elapsed = now - windowStart_;
  // Right after a restart no time has passed, so the speed reads 0 instead of dividing by zero.
  // 30000 bytes over 10 seconds gives 3000.
  if (elapsed <= 0) return 0;
  return static_cast<uint32_t>(windowBytes_ / elapsed);
}

uint32_t WorkerTask::percent() const {
  uint32_t total = total_;
  // A run with no total reads as done. 50 of 200 gives 25.
  if (total == 0) return 100;
  return static_cast<uint32_t>(static_cast<double>(done_) / total * 100.0);
}

void WorkerTask::checkStop() {
  EventResource* flags = stopFlags_;
  // A stop asked for before the worker reached its table is remembered here.
  if (stopRequested_) throw WorkerTermianteEvent();
  // A wait of 0 only polls the stop bit.
  if (flags != nullptr && flags->exists(workerNumber()) &&
      flags->waitAllFor(workerNumber(), kStopBit, 0)) {
    throw WorkerTermianteEvent();
  }
}

void WorkerTask::rest(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  EventResource* flags = stopFlags_;
  // Longer rests are clamped to fit the 32-bit wait.
  const auto slice = static_cast<uint32_t>(std::min<int64_t>(milliseconds, 0xFFFFFFFE));
  if (flags != nullptr && flags->exists(workerNumber())) {
    if (flags->waitAllFor(workerNumber(), kStopBit, slice)) throw WorkerTermianteEvent();
  } else {
    sleepMs(slice);
  }
  // Catches a stop remembered in stopRequested_ during a plain sleep.
  checkStop();
}

void WorkerTask::requestStop() {
  EventResource* flags = stopFlags_;
  if (flags != nullptr && flags->exists(workerNumber())) {
    flags->set(workerNumber(), kStopBit);
  } else {
    // The worker has no entry in the flags yet, so checkStop() picks this up later.
    stopRequested_ = true;
  }
}

void WorkerTask::ended() {
  resource().mails().post(kControlTaskNumber, Mail(kWorkerEndedMail));
}

int WorkerTask::main() {
  try {
    resultCode_ = work();
  } catch (const std::exception& e) {
    setErrorMessage(e.what());
    resultCode_ = -1;
  }
  return 0;
}

}  // namespace mivel
