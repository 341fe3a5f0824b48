#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Exception.h"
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
