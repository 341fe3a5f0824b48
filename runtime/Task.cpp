/*
 * Forwards a task's mail, event-flag and lock calls to the shared TaskResource, using the task's
 * own box number. Both waitForMailOr variants poll the caller's descriptors or sockets together
 * with the box's wake handle. That handle is appended last and removed again, so callers get their
 * own list back. currentSynchronizer finds the task behind the calling thread.
 */
#include "runtime/Task.h"

#include <typeinfo>

#include "runtime/Log.h"

namespace mivel {

Task::Task(std::shared_ptr<TaskResource> resource, uint32_t box)
    : resource_(std::move(resource)), box_(box) {}

Task::~Task() = default;

bool Task::hasMail(uint32_t timeoutMs) { return resource().mails().hasMail(box_, timeoutMs); }

bool Task::waitForMailOr(std::vector<pollfd>& fds,
                         const std::function<int64_t(std::vector<pollfd>&)>& watch) {
  std::shared_ptr<WakeEvent> waker = resource().mails().waker(box_);
  // Earlier wake-ups are dropped first, so only news after this point can make the waker's handle
  // ready and cut the poll short.
  waker->drain();
  fds.clear();
  const int64_t timeoutMs = watch(fds);
  // A mail already waiting returns at once without polling, and fds then hold only watch's
  // entries.
  if (hasMail(0)) return true;
  fds.push_back(pollfd{waker->handle(), POLLIN, 0});
  pollHandles(fds, timeoutMs);
  fds.pop_back();
  return hasMail(0);
}

bool Task::waitForMailOr(std::vector<PollEntry>& entries, int64_t timeoutMs) {
  std::shared_ptr<WakeEvent> waker = resource().mails().waker(box_);
  waker->drain();
  if (hasMail(0)) return true;
  entries.push_back(PollEntry{waker->handle(), Socket::kReadable, 0});
  // The socket poll is given microseconds: 250 ms becomes 250000, and any negative time-out
  // becomes -1, meaning no limit.
  pollSockets(entries, timeoutMs < 0 ? -1 : timeoutMs * 1000);
  entries.pop_back();
  return hasMail(0);
}

Mail Task::receive() { return resource().mails().receive(box_); }

void Task::send(uint32_t box, Mail mail) {
  // This overwrites any source the mail carried, so replies come back to this task's box.
  mail.setSource(box_);
  resource().mails().post(box, std::move(mail));
}

void Task::waitAll(uint32_t flag, uint32_t mask) { resource().events().waitAll(flag, mask); }

void Task::waitNone(uint32_t flag, uint32_t mask) { resource().events().waitNone(flag, mask); }

bool Task::waitAllFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return resource().events().waitAllFor(flag, mask, timeoutMs);
}

bool Task::waitNoneFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs) {
  return resource().events().waitNoneFor(flag, mask, timeoutMs);
}

void Task::setFlag(uint32_t flag, uint32_t mask) { resource().events().set(flag, mask); }

void Task::clearFlag(uint32_t flag, uint32_t mask) { resource().events().clear(flag, mask); }

uint32_t Task::flagBits(uint32_t flag) { return resource().events().bits(flag); }

void Task::lock(uint32_t lock) { resource().locks().lock(lock); }

void Task::unlock(uint32_t lock) { resource().locks().unlock(lock); }

void Task::log(const std::string& message) { logs::writeTaskLog(className(), message); }

void Task::deadLog(const std::string& message) { logs::writeDeadLog(className(), message); }

std::string Task::className() const { return unqualifiedTypeName(typeid(*this)); }

Synchronizer& currentSynchronizer() {
  Thread* thread = Thread::current();
  auto* task = dynamic_cast<Task*>(thread);
  if (task == nullptr) {
    std::string text = thread == nullptr ? "null" : unqualifiedTypeName(typeid(*thread));
    throw TaskException("cast error " + text);
  }
  return task->synchronizer();
}

}  // namespace mivel
