#pragma once

#include "runtime/EventResource.h"
#include "runtime/MailResource.h"
#include "runtime/SemaphoreResource.h"

namespace mivel {

// The mailboxes, event flags and numbered locks that every task of one engine shares.
class TaskResource {
 public:
  MailResource& mails() { return mails_; }
  EventResource& events() { return events_; }
  SemaphoreResource& locks() { return locks_; }

 private:
  MailResource mails_;
  EventResource events_;
  SemaphoreResource locks_;
};

}  // namespace mivel
