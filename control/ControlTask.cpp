#include "control/ControlTask.h"

#include <set>

#include "control/TimerTask.h"
#include "network/Cluster.h"
#include "network/NodeDetails.h"
#include "network/NodeTable.h"
#include "platform/Clock.h"
#include "protocol/NyAnotherNode.h"
#include "runtime/Environment.h"
#include "search/KeyTask.h"
#include "search/NyQuery.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

constexpr uint32_t kPauseBetweenMailsMs = 10;
constexpr uint32_t kHighestPort = 65535;

}  // namespace

ControlTask::ControlTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, resource, kControlTaskNumber),
      supervisor_(environment, resource,
                  [this](uint32_t box, Mail mail) { request(box, std::move(mail)); }) {
  // The supervision clock: one tick a second, without a tag.
  registerTimer(*this, kControlTaskNumber, 1, nullptr);
}

int ControlTask::control() {
  for (;;) {
    Mail mail = waitMail();
    int result = handle(mail);
    if (result == kTerminate) return result;
    sleepMs(kPauseBetweenMailsMs);
  }
}

int ControlTask::handle(const Mail& mail) {
  switch (mail.kind()) {
    case kTerminateMail:
      return kTerminate;
    case kReceivedCommandMail:
      if (auto received = mail.bodyAs<ReceivedCommand>()) dispatch(received);
      return kGoOn;
    case kTimerTickMail:
      supervisor_.tick();
      return kGoOn;
    case kWorkerEndedMail:
      // The next run of a download, or the next file to encode, need not wait for the tick.
      supervisor_.supervise(WorkerSupervisor::Pace::kAtOnce);
      return kGoOn;
    case kAddDownloadMail:
      if (auto item = mail.bodyAs<DownloadItem>()) {
        supervisor_.addDownload(item);
        // A source already known is called now, not at the next tick.
        supervisor_.supervise(WorkerSupervisor::Pace::kAtOnce);
      }
      return kGoOn;
    case kDecodeNowMail:
      if (auto item = mail.bodyAs<DownloadItem>()) supervisor_.decodeNow(item);
      return kGoOn;
    case kRemoveDownloadMail:
      if (auto item = mail.bodyAs<DownloadItem>()) supervisor_.removeDownload(item);
      return kGoOn;
    case kRemoveDownloadWithDataMail:
      if (auto item = mail.bodyAs<DownloadItem>()) supervisor_.removeDownloadWithData(item);
      return kGoOn;
    default:
      return kGoOn;
  }
}

void ControlTask::dispatch(const std::shared_ptr<ReceivedCommand>& received) {
  try {
    switch (static_cast<CommandCode>(received->command().code())) {
      case CommandCode::AnotherNode:
        anotherNode(*received);
        break;
      case CommandCode::DiffusionRequest:
        // The query task answers on the link it came from, and owns the command from here.
        request(kQueryTaskNumber, Mail(kDiffusionRequestMail, received));
        return;
      case CommandCode::ConditionalDiffusionRequest:
        request(kQueryTaskNumber, Mail(kConditionalDiffusionRequestMail, received));
        return;
      case CommandCode::Query:
        query(*received);
        break;
      case CommandCode::FileRequest:
        // An upload, or a refusal at the upload limit.
        supervisor_.fileRequest(*received);
        break;
      default:
        break;
    }
  } catch (const Exception& e) {
    // A peer's malformed command is dropped; it must not end the dispatcher.
    log("例外: " + describeException(e));
  }
  received->command().clear();
}

void ControlTask::query(const ReceivedCommand& received) {
  auto query = std::make_shared<NyQuery>(received.command());
  KeyList keys;
  keys.reserve(query->keys().size());
  for (const NyKeyInformation& key : query->keys()) {
    keys.push_back(std::make_shared<NyKeyInformation>(key));
  }
  request(kQueryTaskNumber, Mail(kQueryMail, std::move(query)));
  // A query without keys leaves the key task alone: it would only pause for nothing.
  if (keys.empty()) return;

  const auto& sender = received.node();
  if (sender && sender->state() == NodeDetails::kAnnouncedDiffers) {
    // The sender's own keys name the address it announced; others reach it at the address its
    // socket showed.
    if (auto announced = sender->announcedAddress()) {
      for (auto& key : keys) {
        if (key->key_address() == announced->address()) {
          key->setKey_address(sender->address().address());
        }
      }
    }
  }
  if (environment().nodeTable().count() < 0.025 * configuration().nodeTableSize()) {
    // Once per holder: a query full of keys of one node is not that many mails.
    std::set<uint64_t> told;
    for (const auto& key : keys) {
      if (!told.insert(nodeKey(key->keyEndpoint())).second) continue;
      request(kNodeTaskNumber,
              Mail(kNodeDetailsMail, std::make_shared<NodeDetails>(key->keyEndpoint())));
    }
  }
  supervisor_.attachKeys(keys);
  // Keys are counted against the address they came from, which a peer cannot choose the way it
  // chooses the holders its keys name.
  const uint32_t source = sender ? sender->address().address() : 0;
  request(kKeyTaskNumber,
          Mail(kKeysMail, std::make_shared<ReceivedKeyBox>(std::move(keys), source)));
}

void ControlTask::anotherNode(const ReceivedCommand& received) {
  NyAnotherNode another(received.command());
  if (another.port() > kHighestPort) return;
  auto node = std::make_shared<NodeDetails>(
      InternetAddress(another.address(), static_cast<uint16_t>(another.port())));
  node->setSpeed(another.speed());
  node->setKeywords(another.keywords());
  node->setSimilarity(similarity(configuration().keywords(), another.keywords()));
  request(kNodeTaskNumber, Mail(kNodeDetailsMail, std::move(node)));
}

}  // namespace mivel
