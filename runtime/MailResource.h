#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/WakeEvent.h"
#include "runtime/MailQueue.h"
#include "runtime/Synchronizer.h"

namespace mivel {

// The numbered mailboxes. Any thread may post; a box is received by its owning task only.
// Blocking receives hand mails out in the order the receivers arrived.
class MailResource {
 public:
  // Creates the mail queue and the waiter queue of a box ("register" in the engine's terms).
  void registerBox(uint32_t box);
  // Drops every undelivered mail, then wakes every blocked receiver.
  void reset();
  void reset(uint32_t box);
  void post(uint32_t box, Mail mail);
  // Blocks the calling task until a mail arrives for it.
  Mail receive(uint32_t box);
  // Waits for a mail for at most timeoutMs without taking it; 0 tests once.
  bool hasMail(uint32_t box, uint32_t timeoutMs);
  uint32_t length(uint32_t box);
  // The descriptor that turns readable when mail is posted to the box, for a task that waits on
  // sockets as well; made on first use. Others may signal it too (wake) for other news.
  std::shared_ptr<WakeEvent> waker(uint32_t box);
  // Signals the box's waker, if it has one, without a mail.
  void wake(uint32_t box);

 private:
  // Drops the box's mails and wakes its receivers; the caller holds the monitor.
  void resetLocked(uint32_t box);

  std::mutex monitor_;
  // Told of every post and reset, for the timed waits; the receivers wait on their own.
  std::condition_variable posted_;
  MailQueue mails_;
  std::map<uint32_t, Queue<Synchronizer*>> waiters_;
  std::map<uint32_t, std::shared_ptr<WakeEvent>> wakers_;
};

}  // namespace mivel
