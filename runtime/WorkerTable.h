#pragma once

#include <cstdint>
#include <memory>

#include "platform/Thread.h"
#include "runtime/EventResource.h"
#include "runtime/Locker.h"

namespace mivel {

// Running workers of one kind, keyed by worker number (the worker thread's id). The table
// owns the workers' stop flags: flag number = worker number, bit 1 = stop.
// W offers state() (Thread), join(), requestStop() and setStopFlag(EventResource*).
template <class W>
class WorkerTable : public Locker<uint32_t, std::shared_ptr<W>> {
  using Base = Locker<uint32_t, std::shared_ptr<W>>;

 public:
  using Base::Base;

  void add(const uint32_t& key, std::shared_ptr<W> worker) override {
    auto guard = this->hold();
    stopFlags_.create(key);
    worker->setStopFlag(&stopFlags_);
    Base::add(key, std::move(worker));
  }

  // Stops a worker that is still running, waits for it, and forgets it.
  void remove(const uint32_t& key) override {
    auto guard = this->hold();
    auto it = this->map_.find(key);
    if (it == this->map_.end()) return;
    std::shared_ptr<W> worker = it->second;
    if (worker->state() != Thread::kEnded) {
      worker->requestStop();
      worker->join();
    }
    worker->setStopFlag(nullptr);
    stopFlags_.remove(key);
    this->map_.erase(key);
  }

  // Asks every running worker to stop first, so that they wind down together.
  void clear() override {
    auto guard = this->hold();
    for (auto& [key, worker] : this->map_) {
      if (worker->state() != Thread::kEnded) worker->requestStop();
    }
    for (uint32_t key : this->keysLocked()) remove(key);
  }

  EventResource& stopFlags() { return stopFlags_; }

 private:
  EventResource stopFlags_;
};

}  // namespace mivel
