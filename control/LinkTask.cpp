/*
 * Makes outgoing mesh links on request. control handles mails one at a time, and each link request
 * runs walks of linkProcedure under the linking bit until a walk reports it is done or finds
 * nobody to link to. A walk first reviews recent refusals, then visits the known nodes best first.
 * It skips nodes already linked or resting and drops failing ones from the node table, and it
 * stops once table A holds enough links or a stop is requested.
 */
#include "control/LinkTask.h"

#include <algorithm>

#include "network/Connection.h"
#include "platform/Clock.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyConnectionType.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

constexpr uint32_t kPauseBetweenMailsMs = 10;
constexpr uint32_t kStopCheckMs = 100;
constexpr uint32_t kFinalStopCheckMs = 4000;
constexpr int kNobodyToLink = 1;

void recordFailure(NodeDetails& node) {
  node.lowerScore(16);
  node.lowerScore(16);
}

// Clears the linking bit however the procedure ends, so that the node task never waits for
// a link task that has given up.
class LinkingMark {
 public:
  explicit LinkingMark(Task& task) : task_(task) { task_.setFlag(kLinkFlag, kLinkingBit); }
  ~LinkingMark() { task_.clearFlag(kLinkFlag, kLinkingBit); }
  LinkingMark(const LinkingMark&) = delete;
  LinkingMark& operator=(const LinkingMark&) = delete;

 private:
  Task& task_;
};

}  // namespace

LinkTask::LinkTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, std::move(resource), kLinkTaskNumber),
      nodeTable_(environment.nodeTable()),
      tableA_(environment.connectionTableA()),
      tableB_(environment.connectionTableB()) {}

int LinkTask::control() {
  for (;;) {
    Mail mail = waitMail();
    int result = handle(mail);
    if (result == kTerminate) return result;
    sleepMs(kPauseBetweenMailsMs);
  }
}

Mail LinkTask::askedByUser(std::shared_ptr<NodeDetails> node) {
  Mail mail(kMakeLinkMail, std::move(node));
  mail.setArgument(kAskedByUser);
  return mail;
}

int LinkTask::handle(const Mail& mail) {
  switch (mail.kind()) {
    case kTerminateMail:
      return kTerminate;
    case kMakeLinkMail: {
      if (mail.argument() == kAskedByUser) {
        // The user's request lifts the node's rest and drops its pending links, so this walk may
        // call it at once.
        if (auto node = mail.bodyAs<NodeDetails>()) refusals_.forget(node->key());
      }
      LinkingMark mark(*this);
      while (linkProcedure() == kContinue) {
      }
      return kGoOn;
    }
    default:
      return kGoOn;
  }
}

bool LinkTask::stopRequested(uint32_t waitMs) {
  if (!waitAllFor(kLinkFlag, kStopLinkingBit, waitMs)) return false;
  clearFlag(kLinkFlag, kStopLinkingBit);
  return true;
}

int LinkTask::linkProcedure() {
  bool made = false;
  uint32_t skipped = 0;
  // Earlier links are settled first, so a node whose link left young already rests during this
  // walk.
  refusals_.review(tableA_, clock_());
  if (nodeTable_.empty()) return kNobodyToLink;
  NodeList nodes = nodeTable_.values();
  sortBestFirstRandomTies(nodes);
  const Configuration& config = configuration();
  const auto ownSpeed = static_cast<uint32_t>(config.lineSpeed());
  // This is one more than the configured outgoing count, and never below 1. A count of 3 ends the
  // walk once table A holds 4 links.
  const auto wanted = static_cast<uint32_t>(std::max<int32_t>(0, config.outgoingLinkCount())) + 1;

  for (const auto& node : nodes) {
    // The key the node is known by; a peer announcing another port must not move it.
    const uint64_t key = node->key();
    // A resting node counts as linked: a walk over nodes that all rest asks for no other.
    if (tableA_.contains(key) || tableB_.contains(key) || refusals_.resting(key, clock_())) {
      ++skipped;
      continue;
    }
    if (node->isSelf(config) || node->address().address() == 0) {
      nodeTable_.remove(key);
      continue;
    }
    auto link = std::make_shared<Connection>();
    NyProtocolHeader header;
    try {
      header =
          link->open(Connection::kConfiguredTimeout, NyConnectionType::kMeshLink, node, config);
    } catch (const std::exception&) {
      recordFailure(*node);
      nodeTable_.remove(key);
      // With no wait, a run of failed opens does not delay a stop.
      if (stopRequested(0)) {
        made = true;
        break;
      }
      continue;
    }
    if (header.version() != NyProtocolHeader::kVersion) {
      NyLowVersion lowVersion;
      link->closeQuietly(&lowVersion);
      recordFailure(*node);
      nodeTable_.remove(key);
      continue;
    }
    tableA_.add(key, link);
    // From now on a link that leaves table A within kYoungSeconds makes the node rest.
    refusals_.made(key, link, clock_());
    node->lowerScore(4);
    if (!node->speedSuits(ownSpeed)) recordFailure(*node);
    if (tableA_.count() >= wanted) {
      made = true;
      break;
    }
    if (stopRequested(kStopCheckMs)) {
      made = true;
      break;
    }
  }
  // Waits up to 4 s for a late stop request; one that arrives counts as done.
  if (stopRequested(kFinalStopCheckMs)) return kGoOn;
  if (made) return kGoOn;
  // Skipped nodes cannot be linked in another walk. With 5 nodes left and 5 skipped there is
  // nobody to link, but with 3 skipped the walk runs again.
  if (!nodeTable_.empty() && nodeTable_.count() > skipped) return kContinue;
  return kNobodyToLink;
}

}  // namespace mivel
