#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/Exception.h"
#include "runtime/EventResource.h"
#include "runtime/Task.h"

namespace mivel {

// Unwinds a worker that was asked to stop.
class WorkerTermianteEvent : public Error {
 public:
  WorkerTermianteEvent() : Error("terminate event") {}
};

// A thread doing one piece of transfer work (encoding, decoding, uploading, downloading), with
// progress accounting and a cooperative stop. Workers receive no mails. The worker number is the
// thread's id; the worker table that holds the worker owns its stop flag (flag number = worker
// number, bit 1).
class WorkerTask : public Task {
 public:
  explicit WorkerTask(std::shared_ptr<TaskResource> resource);
  ~WorkerTask() override;

  // What the task page calls this kind of worker: "Encoder", "Decoder", "Uploader", "Downloader".
  virtual std::string typeName() const = 0;

  std::string label() const;
  void setLabel(const std::string& label);
  // Bytes per second: the link's rate while the worker moves blocks over one (showLinkRate),
  // else over the current window (at most 20 s long). Callable from any thread.
  virtual uint32_t speed() const { return linkLive_ ? linkRate_.load() : speedAt(nowSeconds()); }
  void setTotal(uint32_t total) { total_ = total; }
  uint32_t total() const { return total_; }
  uint32_t done() const { return done_; }
  void addProgress(uint32_t n) { addProgressAt(n, nowSeconds()); }
  // 100 when the amount of work is unknown (0).
  uint32_t percent() const;
  // Throws WorkerTermianteEvent once a stop was requested; a single test, no sleep.
  void checkStop();
  // Asks the worker to stop at its next checkStop; callable from any thread.
  void requestStop();
  // Rests, cut short by a stop request (which then throws as checkStop does).
  void rest(int64_t milliseconds);
  void setStopFlag(EventResource* flags) { stopFlags_ = flags; }

  uint32_t workerNumber() const { return osThreadId(); }
  // 0 for success, negative for failure; meaningful once the thread has ended.
  int32_t resultCode() const { return resultCode_; }
  std::string errorMessage() const;

  // The clock-explicit forms, for tests.
  void addProgressAt(uint32_t n, int64_t now);
  uint32_t speedAt(int64_t now) const;

  // Runs work() and turns whatever escapes it into result -1 with the exception's text.
  int main() override;

 protected:
  // Tells the control task, so that the next piece of work starts without waiting for its tick.
  void ended() override;
  // The worker's job; returns the result code.
  virtual int32_t work() = 0;
  void setErrorMessage(const std::string& message);
  void setResultCode(int32_t code) { resultCode_ = code; }
  // Counts one step of work (what the task page could show as activity).
  void step() { ++steps_; }
  // The rate of the link the worker moves blocks over, as of the last block: what speed()
  // reports until hideLinkRate().
  void showLinkRate(uint32_t rate) {
    linkRate_ = rate;
    linkLive_ = true;
  }
  void hideLinkRate() { linkLive_ = false; }

 private:
  std::atomic<EventResource*> stopFlags_ = nullptr;
  std::atomic<bool> stopRequested_ = false;
  mutable std::mutex textMutex_;
  std::string label_;
  std::string errorMessage_;
  std::atomic<uint32_t> total_ = 0;
  std::atomic<uint32_t> windowBytes_ = 0;
  std::atomic<uint32_t> done_ = 0;
  std::atomic<int64_t> windowStart_ = 0;
  std::atomic<int32_t> resultCode_ = 0;
  std::atomic<uint64_t> steps_ = 0;
  std::atomic<bool> linkLive_ = false;
  std::atomic<uint32_t> linkRate_ = 0;
};

}  // namespace mivel
