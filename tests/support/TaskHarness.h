#pragma once

#include <functional>
#include <memory>

#include "runtime/Task.h"
#include "runtime/TaskResource.h"

namespace mivel::test {

// A Task that runs a function, so that tests can use the task-only waits and receives.
class FunctionTask : public Task {
 public:
  FunctionTask(std::shared_ptr<TaskResource> resource, uint32_t box, std::function<int()> body)
      : Task(std::move(resource), box), body_(std::move(body)) {}
  ~FunctionTask() override { join(); }
  int main() override { return body_(); }

 private:
  std::function<int()> body_;
};

// Runs a function on a fresh task thread and returns its result when it ends.
inline int runAsTask(std::shared_ptr<TaskResource> resource, std::function<int()> body,
                     uint32_t box = 0xFFFFFFFF) {
  FunctionTask task(std::move(resource), box, std::move(body));
  task.start();
  task.join();
  return task.result();
}

}  // namespace mivel::test
