/*
 * Lists the mailbox numbers and finds a box's queue, throwing UnknownMailbox for a box never
 * created.
 */
#include "runtime/MailQueue.h"

#include <string>

namespace mivel {

UnknownMailbox::UnknownMailbox(uint32_t box) : Error("no mailbox " + std::to_string(box)) {}

// In ascending order, since queues_ is a std::map.
std::vector<uint32_t> MailQueue::boxes() const {
  std::vector<uint32_t> result;
  for (const auto& [box, queue] : queues_) result.push_back(box);
  return result;
}

Queue<Mail>& MailQueue::queueOf(uint32_t box) {
  auto it = queues_.find(box);
  if (it == queues_.end()) throw UnknownMailbox(box);
  return it->second;
}

}  // namespace mivel
