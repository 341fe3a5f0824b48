#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Exception.h"
#include "runtime/Mail.h"
#include "runtime/Queue.h"

namespace mivel {

// A mailbox number that was never registered: a programming error.
class UnknownMailbox : public Error {
 public:
  explicit UnknownMailbox(uint32_t box);
};

// Mailbox number to queue of mails. Not synchronized; MailResource guards it.
class MailQueue {
 public:
  void create(uint32_t box) { queues_[box]; }
  void push(uint32_t box, Mail mail) { queueOf(box).push(std::move(mail)); }
  Mail pop(uint32_t box) { return queueOf(box).pop(); }
  bool empty(uint32_t box) { return queueOf(box).empty(); }
  void rehash() {}
  std::vector<uint32_t> boxes() const;
  Queue<Mail>& queueOf(uint32_t box);
  uint32_t length(uint32_t box) { return queueOf(box).length(); }

 private:
  std::map<uint32_t, Queue<Mail>> queues_;
};

}  // namespace mivel
