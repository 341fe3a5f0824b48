#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WakeEvent.h"

namespace mivel {

// One thing that happened, as the user is told of it ("found 3 keys for 'concert'").
struct EventLine {
  uint64_t number = 0;  // 1, 2, ... in posting order; a gap means a slow reader lost lines
  int64_t time = 0;     // seconds since 1970
  bool detail = false;  // chatter (links made and lost) that front ends show on request only
  std::string text;

  // "2026-01-05 21:43:22 text", in local time.
  std::string stamped() const;
};

// A front end's view of the channel: the lines posted since it subscribed, queued until it takes
// them. Its descriptor polls readable while lines wait, so a poll loop can wait for it beside
// its other descriptors. A reader that falls more than its bound behind loses the oldest lines.
class EventSubscription {
 public:
  explicit EventSubscription(size_t bound) : bound_(bound) {}

  // Every waiting line, oldest first.
  std::vector<EventLine> take();
  // Waits up to timeoutMs for a line to wait; true when one does.
  bool waitFor(int timeoutMs) const;
  int descriptor() const { return wake_.handle(); }
  // Lines lost so far because the queue was full.
  uint64_t dropped() const;

 private:
  friend class EventLines;
  void deliver(const EventLine& line);

  const size_t bound_;
  WakeEvent wake_;
  mutable std::mutex mutex_;
  std::deque<EventLine> queue_;
  uint64_t dropped_ = 0;
};

// The event-line channel: engine code anywhere posts a line; it is time-stamped, written to
// "task.log", kept in a small ring of recent lines, and queued for every subscriber. Posting
// takes only short locks and never waits for a reader. Safe from any thread.
class EventLines {
 public:
  static constexpr size_t kRingSize = 200;
  static constexpr size_t kSubscriberBound = 1000;

  // writeLog: whether posted lines also go to "task.log" (off for tests of the channel alone).
  explicit EventLines(bool writeLog = true, size_t ringSize = kRingSize);

  void post(const std::string& text, bool detail = false);
  // Dropping the returned subscription ends it.
  std::shared_ptr<EventSubscription> subscribe(size_t bound = kSubscriberBound);
  // The latest lines, oldest first, for a front end that starts late.
  std::vector<EventLine> recent() const;

 private:
  const bool writeLog_;
  const size_t ringSize_;
  mutable std::mutex mutex_;
  uint64_t lastNumber_ = 0;
  std::deque<EventLine> ring_;
  std::vector<std::weak_ptr<EventSubscription>> subscribers_;
};

// The process's channel.
EventLines& eventLines();
// Posts to the process's channel.
void postEvent(const std::string& text);
// Posts a line that front ends show only when asked to be verbose.
void postDetailEvent(const std::string& text);

}  // namespace mivel
