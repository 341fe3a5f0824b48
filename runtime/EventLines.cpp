/*
 * Spreads posted event lines to subscribers and keeps a ring of recent lines. Under the channel's
 * mutex, post numbers each line, appends it to the ring and hands it to each live subscription.
 * Each subscription's bounded queue drops its oldest lines when full and signals a wake event. A
 * reader polls that event with waitFor and collects the lines with take. Subscriptions are held
 * weakly, so one its reader released is pruned on the next post.
 */
#include "runtime/EventLines.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "platform/Clock.h"
#include "runtime/Log.h"

namespace mivel {

std::string EventLine::stamped() const {
  std::time_t when = static_cast<std::time_t>(time);
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  // The 19-character stamp and its terminator fit the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(stamp) + " " + text;
}

void EventSubscription::deliver(const EventLine& line) {
  std::lock_guard lock(mutex_);
  queue_.push_back(line);
  // With a bound of 100, a 101st line not yet taken drops the oldest line and adds one to dropped.
  while (queue_.size() > bound_) {
    queue_.pop_front();
    ++dropped_;
  }
  wake_.signal();
}

std::vector<EventLine> EventSubscription::take() {
  std::lock_guard lock(mutex_);
  wake_.drain();
  std::vector<EventLine> lines(queue_.begin(), queue_.end());
  queue_.clear();
  return lines;
}

bool EventSubscription::waitFor(int timeoutMs) const {
  pollfd fd{wake_.handle(), POLLIN, 0};
  for (;;) {
    int ready = ::poll(&fd, 1, timeoutMs);
    // Retries when a signal interrupts the poll, waiting the full timeout again. It returns true
    // only when the event is readable, and false on a timeout or any other error.
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

uint64_t EventSubscription::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

EventLines::EventLines(bool writeLog, size_t ringSize) : writeLog_(writeLog), ringSize_(ringSize) {}

void EventLines::post(const std::string& text, bool detail) {
  EventLine line;
  line.time = nowSeconds();
  line.detail = detail;
  line.text = text;
  {
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and rise by one per post, shared by every subscriber and the ring.
    line.number = ++lastNumber_;
    ring_.push_back(line);
    if (ring_.size() > ringSize_) ring_.pop_front();
    // Delivered under the channel's lock so that every reader sees the posting order.
    std::erase_if(subscribers_, [&line](const std::weak_ptr<EventSubscription>& weak) {
      auto subscriber = weak.lock();
      // A subscription whose last owner released it is removed from the list here.
      if (!subscriber) return true;
      subscriber->deliver(line);
      return false;
    });
  }
  // An unwritable log does not throw: it tells of itself once, on this channel.
  if (writeLog_) taskLog(text);
}

std::shared_ptr<EventSubscription> EventLines::subscribe(size_t bound) {
  auto subscription = std::make_shared<EventSubscription>(bound);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscription);
  return subscription;
}

std::vector<EventLine> EventLines::recent() const {
  std::lock_guard lock(mutex_);
  return {ring_.begin(), ring_.end()};
}

EventLines& eventLines() {
  // A function-local static, built on its first call with the constructor's default settings.
  static EventLines channel;
  return channel;
}

void postEvent(const std::string& text) { eventLines().post(text); }

void postDetailEvent(const std::string& text) { eventLines().post(text, true); }

}  // namespace mivel
