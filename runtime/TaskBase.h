#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/Task.h"

namespace mivel {

class Environment;
class Configuration;

// Results of a control pass.
enum ControlResult : int {
  kGoOn = 0,             // a handler's "nothing special": the task goes on
  kTerminate = 0x5100,   // the task ends normally; the thread's result is 0
  kContinue = 0x51,      // initialize again and run control again
  kFailure = 1,          // the task ends; the thread's result is 1
};

// An engine task: waits at its start gate (its bit of event flag 1), initializes, then runs
// control passes until one ends it. Every exception of a step is caught and logged here.
class TaskBase : public Task {
 public:
  TaskBase(Environment& environment, std::shared_ptr<TaskResource> resource, uint32_t number);

  virtual void initialize() = 0;
  virtual void terminate() = 0;
  virtual int control() = 0;
  virtual uint32_t startBit() const = 0;

  Mail getMail() { return receive(); }
  Mail waitMail() { return receive(); }
  // True when no mail is waiting.
  bool idle() { return !hasMail(0); }
  bool hasMailFor(uint32_t timeoutMs) { return hasMail(timeoutMs); }
  // Posts with the reply box as the source, so that the answer comes back there.
  void request(uint32_t box, Mail mail);
  Mail receiveReply();
  uint32_t replyBox() const { return replyBox_; }
  Environment& environment() { return environment_; }
  Configuration& configuration();
  Thread* thread() { return thread_; }

  // The control loop.
  int main() override;

  // Why the first initialize failed (the exception's text), or empty. Set before the task clears
  // its start bit, so a starter that has seen the bit clear may read it.
  const std::string& startFailure() const { return startFailure_; }

 protected:
  // Logs "start %08X" with the thread id, runs main, and logs whatever escapes it.
  int run() override;

 private:
  // Runs initialize; false, with the failure in "dead.log", when it throws. The failure's text is
  // kept in `failure` when it is given.
  bool initializeLogged(std::string* failure = nullptr);

  uint32_t replyBox_;
  Environment& environment_;
  std::string startFailure_;
  Thread* thread_ = nullptr;
};

}  // namespace mivel
