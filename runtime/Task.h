#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "runtime/Mail.h"
#include "runtime/Synchronizer.h"
#include "runtime/TaskResource.h"

namespace mivel {

// A task-only operation was called from a thread that is not a task.
class TaskException : public Exception {
 public:
  using Exception::Exception;
};

// A thread of the engine: it owns a mailbox number and a Synchronizer, and reaches the shared
// mailboxes, event flags and locks through the TaskResource.
class Task : public Thread {
 public:
  Task(std::shared_ptr<TaskResource> resource, uint32_t box);
  ~Task() override;

  // The body run by the thread.
  virtual int main() = 0;

  Synchronizer& synchronizer() { return synchronizer_; }
  TaskResource& resource() { return *resource_; }
  const std::shared_ptr<TaskResource>& resourcePointer() const { return resource_; }
  void setResource(std::shared_ptr<TaskResource> resource) { resource_ = std::move(resource); }
  uint32_t box() const { return box_; }

  bool hasMail(uint32_t timeoutMs);
  // Waits until a mail is in the task's box, one of the descriptors is ready, or the time-out
  // has passed. `watch` fills fds and returns the time-out in milliseconds (negative: no limit);
  // it runs once earlier news has been forgotten, so that a change while it looks (another
  // link, a mail) still cuts the wait short. True when a mail is waiting; the descriptors'
  // revents tell the rest.
  bool waitForMailOr(std::vector<pollfd>& fds,
                     const std::function<int64_t(std::vector<pollfd>&)>& watch);
  // The same on sockets' readiness, with a time-out in milliseconds (negative: no limit).
  bool waitForMailOr(std::vector<PollEntry>& entries, int64_t timeoutMs);
  Mail receive();
  // Posts with this task's box as the source.
  void send(uint32_t box, Mail mail);

  void waitAll(uint32_t flag, uint32_t mask);
  void waitNone(uint32_t flag, uint32_t mask);
  bool waitAllFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs);
  bool waitNoneFor(uint32_t flag, uint32_t mask, uint32_t timeoutMs);
  void setFlag(uint32_t flag, uint32_t mask);
  void clearFlag(uint32_t flag, uint32_t mask);
  uint32_t flagBits(uint32_t flag);
  void lock(uint32_t lock);
  void unlock(uint32_t lock);

  void log(const std::string& message);
  void deadLog(const std::string& message);
  // The class name shown in log lines.
  virtual std::string className() const;

 protected:
  int run() override { return main(); }

 private:
  std::shared_ptr<TaskResource> resource_;
  uint32_t box_;
  Synchronizer synchronizer_;
};

// The Synchronizer of the task running on the calling thread; TaskException "cast error ..."
// when the calling thread is not a task.
Synchronizer& currentSynchronizer();

}  // namespace mivel
