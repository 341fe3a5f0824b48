#pragma once

#include <cstdint>
#include <map>
#include <mutex>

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
  // Polls for a mail for at most timeoutMs, in 10 ms slices; 0 tests once.
  bool hasMail(uint32_t box, uint32_t timeoutMs);
  uint32_t length(uint32_t box);

 private:
  // Drops the box's mails and wakes its receivers; the caller holds the monitor.
  void resetLocked(uint32_t box);

  std::mutex monitor_;
  MailQueue mails_;
  std::map<uint32_t, Queue<Synchronizer*>> waiters_;
};

}  // namespace mivel
