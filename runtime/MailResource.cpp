#include "runtime/MailResource.h"

#include "runtime/Poll.h"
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
  std::lock_guard lock(monitor_);
  for (uint32_t box : mails_.boxes()) resetLocked(box);
}

void MailResource::reset(uint32_t box) {
  std::lock_guard lock(monitor_);
  resetLocked(box);
}

void MailResource::resetLocked(uint32_t box) {
  mails_.queueOf(box).clear();
  auto& waiters = waitersOf(waiters_, box);
  while (!waiters.empty()) waiters.pop()->signal();
}

void MailResource::post(uint32_t box, Mail mail) {
  mail.setDestination(box);
  std::lock_guard lock(monitor_);
  mails_.push(box, std::move(mail));
  auto& waiters = waitersOf(waiters_, box);
  if (!waiters.empty()) waiters.pop()->signal();
}

Mail MailResource::receive(uint32_t box) {
  Synchronizer& synchronizer = currentSynchronizer();
  {
    std::lock_guard lock(monitor_);
    auto& waiters = waitersOf(waiters_, box);
    if (waiters.empty() && !mails_.empty(box)) return mails_.pop(box);
    waiters.push(&synchronizer);
  }
  synchronizer.wait();
  std::lock_guard lock(monitor_);
  return mails_.pop(box);
}

bool MailResource::hasMail(uint32_t box, uint32_t timeoutMs) {
  return pollFor(timeoutMs, [&] {
    std::lock_guard lock(monitor_);
    return !mails_.empty(box);
  });
}

uint32_t MailResource::length(uint32_t box) {
  std::lock_guard lock(monitor_);
  return mails_.length(box);
}

}  // namespace mivel
