/*
 * Guards the mail queues and the per-box queues of blocked receivers with one monitor. Posting
 * queues the mail, signals the receiver that waited longest, and notifies timed waiters through
 * posted_. It also signals the box's WakeEvent, if one was made, after the monitor is released.
 * Receiving takes a mail at once only when no earlier receiver is queued.
 */
#include "runtime/MailResource.h"

#include <chrono>

#include "runtime/Task.h"

namespace mivel {

namespace {
Queue<Synchronizer*>& waitersOf(std::map<uint32_t, Queue<Synchronizer*>>& waiters,
                                uint32_t box) {
  auto it = waiters.find(box);
  if (it == waiters.end()) throw UnknownMailbox(box);
  return it->second;
}
}  // namespace

void MailResource::registerBox(uint32_t box) {
  std::lock_guard lock(monitor_);
  mails_.create(box);
  waiters_[box];
}

void MailResource::reset() {
  {
    std::lock_guard lock(monitor_);
    for (uint32_t box : mails_.boxes()) resetLocked(box);
  }
  posted_.notify_all();
}

void MailResource::reset(uint32_t box) {
  {
    std::lock_guard lock(monitor_);
    resetLocked(box);
  }
  posted_.notify_all();
}

void MailResource::resetLocked(uint32_t box) {
  mails_.queueOf(box).clear();
  auto& waiters = waitersOf(waiters_, box);
  while (!waiters.empty()) waiters.pop()->signal();
}

void MailResource::post(uint32_t box, Mail mail) {
  mail.setDestination(box);
  std::shared_ptr<WakeEvent> waker;
  {
    std::lock_guard lock(monitor_);
    mails_.push(box, std::move(mail));
    auto& waiters = waitersOf(waiters_, box);
    // One waiter per mail: the signalled receiver leaves the queue here and pops the mail after it
    // wakes.
    if (!waiters.empty()) waiters.pop()->signal();
    if (auto it = wakers_.find(box); it != wakers_.end()) waker = it->second;
  }
  posted_.notify_all();
  if (waker) waker->signal();
}

Mail MailResource::receive(uint32_t box) {
  Synchronizer& synchronizer = currentSynchronizer();
  {
    std::lock_guard lock(monitor_);
    auto& waiters = waitersOf(waiters_, box);
    // A receiver that arrives later never overtakes one already waiting.
    if (waiters.empty() && !mails_.empty(box)) return mails_.pop(box);
    waiters.push(&synchronizer);
  }
  synchronizer.wait();
  std::lock_guard lock(monitor_);
  return mails_.pop(box);
}

bool MailResource::hasMail(uint32_t box, uint32_t timeoutMs) {
  std::unique_lock lock(monitor_);
  return posted_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !mails_.empty(box); });
}

uint32_t MailResource::length(uint32_t box) {
  std::lock_guard lock(monitor_);
  return mails_.length(box);
}

std::shared_ptr<WakeEvent> MailResource::waker(uint32_t box) {
  std::lock_guard lock(monitor_);
  // Called only for its throw, so a box never registered gets no waker.
  waitersOf(waiters_, box);
  auto& waker = wakers_[box];
  if (!waker) waker = std::make_shared<WakeEvent>();
  return waker;
}

void MailResource::wake(uint32_t box) {
  std::shared_ptr<WakeEvent> waker;
  {
    std::lock_guard lock(monitor_);
    if (auto it = wakers_.find(box); it != wakers_.end()) waker = it->second;
  }
  if (waker) waker->signal();
}

}  // namespace mivel
