#include "control/ControlTask.h"

#include "control/TimerTask.h"
#include "network/Cluster.h"
#include "network/NodeDetails.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyBadCommand.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

constexpr uint32_t kPauseBetweenMailsMs = 10;
constexpr uint32_t kHighestPort = 65535;

}  // namespace

ControlTask::ControlTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, std::move(resource), kControlTaskNumber) {
  // The supervision clock: one tick a second, without a tag.
  registerTimer(*this, kControlTaskNumber, 1, nullptr);
}

int ControlTask::control() {
  ticks_ = 0;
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
      if (auto received = mail.bodyAs<ReceivedCommand>()) dispatch(*received);
      return kGoOn;
    case kTimerTickMail:
      ++ticks_;
      return kGoOn;
    default:
      return kGoOn;
  }
}

void ControlTask::dispatch(const ReceivedCommand& received) {
  try {
    switch (static_cast<CommandCode>(received.command().code())) {
      case CommandCode::AnotherNode:
        anotherNode(received);
        break;
      case CommandCode::DiffusionRequest:
      case CommandCode::FileRequest:
      case CommandCode::ConditionalDiffusionRequest:
      case CommandCode::Query:
        // Handled once the query, key and transfer sides are in place.
        break;
      default:
        break;
    }
  } catch (const NyBadCommand& e) {
    // A peer's malformed command is dropped; it must not end the dispatcher.
    log("例外: " + describeException(e));
  } catch (const CodePageError& e) {
    log("例外: " + describeException(e));
  }
  received.command().clear();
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
