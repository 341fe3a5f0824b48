#include "network/ConnectionTask.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "network/CommandSendOption.h"
#include "network/ReceivedCommand.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "protocol/NyCommand.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

constexpr uint32_t kMailWaitMs = 10;
constexpr uint32_t kPollMicroseconds = 1000;
// A link's whole turn in a pass, however its peer spaces out its bytes. A frame not complete by
// then is kept and finished in later passes.
constexpr int64_t kTurnMs = 10;

using Entry = std::pair<uint64_t, std::shared_ptr<Connection>>;

// A link goes to the target when its node's address, or else its announced address, is it.
bool matches(const Connection& link, const InternetAddress& target) {
  auto node = link.node();
  if (!node) return false;
  if (node->address() == target) return true;
  auto announced = node->announcedAddress();
  return announced && *announced == target;
}

std::optional<Entry> pickOne(ConnectionTable& table, const std::optional<InternetAddress>& target) {
  auto entries = table.entries();
  if (entries.empty()) return std::nullopt;
  if (!target) return entries[randomNumber() % entries.size()];
  for (auto& entry : entries) {
    if (matches(*entry.second, *target)) return entry;
  }
  return std::nullopt;
}

}  // namespace

ConnectionTask::ConnectionTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, std::move(resource), kConnectionTaskNumber),
      tableA_(environment.connectionTableA()),
      tableB_(environment.connectionTableB()),
      tableC_(environment.connectionTableC()) {}

void ConnectionTask::initialize() {
  // A link that enters a table, or comes back from an upload, is watched from then on.
  std::shared_ptr<WakeEvent> waker = resource().mails().waker(box());
  for (ConnectionTable* table : {&tableA_, &tableB_, &tableC_}) table->watch(waker);
}

int ConnectionTask::control() {
  for (;;) {
    int result = step();
    if (result != kGoOn) return result;
  }
}

int64_t ConnectionTask::watchLinks(std::vector<pollfd>& fds) {
  int64_t wait = kIdleWaitMs;
  auto watch = [&](ConnectionTable& table, bool skipBusy) {
    for (auto& [key, link] : table.entries()) {
      if (skipBusy && link->isBusy()) continue;
      // A link without a connection is tidied away by the next pass.
      if (!link->hasConnection()) {
        wait = 0;
        continue;
      }
      NyConnection& connection = link->connection();
      if (connection.queuedCount() != 0) wait = 0;
      if (connection.handle() >= 0) fds.push_back(pollfd{connection.handle(), POLLIN, 0});
    }
  };
  {
    auto guard = tableA_.hold();
    watch(tableA_, false);
  }
  {
    auto guard = tableB_.hold();
    watch(tableB_, false);
  }
  if (auto guard = tableC_.tryHold()) {
    watch(tableC_, true);
  } else {
    // An uploader is sending; the transfer links are looked at again shortly.
    wait = std::min<int64_t>(wait, kMailWaitMs);
  }
  return wait;
}

int ConnectionTask::step() {
  std::vector<pollfd> fds;
  bool mailWaiting;
  Ready ready;
  if (backlogged()) {
    // The commands already read are not digested yet; the links are left alone meanwhile.
    mailWaiting = hasMailFor(kMailWaitMs);
  } else {
    mailWaiting =
        waitForMailOr(fds, [this](std::vector<pollfd>& watched) { return watchLinks(watched); });
    ready.emplace();
    for (const pollfd& fd : fds) {
      if (fd.revents != 0) ready->insert(fd.fd);
    }
  }
  if (!mailWaiting) {
    try {
      pollLinks(ready);
    } catch (const SocketException&) {
      // A link's failure was dealt with in the pass; nothing is left to do for it.
    }
    return kGoOn;
  }
  Mail mail = getMail();
  switch (mail.kind()) {
    case kTerminateMail:
      return kTerminate;
    case kRestartMail:
      return kContinue;
    case kSendCommandMail:
      try {
        sendRequest(mail.body());
      } catch (const BadSendRequest& e) {
        log("例外: " + describeException(e));
      }
      return kGoOn;
    default:
      return kGoOn;
  }
}

bool ConnectionTask::backlogged() {
  MailResource& mails = resource().mails();
  for (uint32_t box : {kControlTaskNumber, kQueryTaskNumber, kKeyTaskNumber}) {
    if (mails.length(box) >= kInboundBacklog) return true;
  }
  return false;
}

void ConnectionTask::pollLinks(const Ready& ready) {
  // Unread commands wait in the peers' sockets, and TCP slows the peers down.
  if (backlogged()) return;
  pollTable(tableA_, false, ready);
  pollTable(tableB_, false, ready);
  pollTransferLinks(ready);
}

void ConnectionTask::pollTransferLinks(const Ready& ready) {
  // An uploader holds this lock while a block goes to a peer that may read slowly: the
  // transfer links then have their turn in a later pass, and the mesh links do not wait.
  auto guard = tableC_.tryHold();
  if (!guard) return;
  // A transfer link marked busy is being served elsewhere; its requests wait until then.
  pollTable(tableC_, true, ready);
}

void ConnectionTask::pollTable(ConnectionTable& table, bool skipBusy, const Ready& ready) {
  const int64_t frameAllowanceMs =
      Connection::allowanceMs(Connection::configuredTimeout(configuration()));
  auto guard = table.hold();
  for (auto& [key, link] : table.entries()) {
    if (skipBusy && link->isBusy()) continue;
    if (!link->hasConnection()) {
      table.remove(key);
      continue;
    }
    NyConnection& connection = link->connection();
    auto stalled = [&] {
      return frameAllowanceMs > 0 && connection.partialFrameOlderThan(frameAllowanceMs);
    };
    // A quiet socket is skipped, unless a frame on it has waited too long for its rest.
    if (ready && connection.queuedCount() == 0 && !ready->contains(connection.handle()) &&
        !stalled()) {
      continue;
    }
    bool drop = false;
    try {
      connection.setTimeout(0, kPollMicroseconds);
      connection.setDeadline(kTurnMs);
      connection.wait(NyConnection::kWaitReadOrQueued);
      drop = handle(connection.nextCommand(), link);
    } catch (const ConnectionTimeOut&) {
      // Nothing (complete) arrived; the link's turn comes again in the next pass. But a frame
      // whose bytes stopped coming long ago would be held for ever: its peer has stalled.
      drop = stalled();
    } catch (const SocketException&) {
      drop = true;
    }
    // Lifted before the farewell of a dropped link, and before anyone else sends on it.
    connection.clearDeadline();
    if (drop) table.remove(key);
  }
}

bool ConnectionTask::handle(std::unique_ptr<NyRawCommand> command,
                            const std::shared_ptr<Connection>& link) {
  const char* refusal = nullptr;
  switch (static_cast<CommandCode>(command->code())) {
    case CommandCode::Close:
    case CommandCode::ConnectedLimitation:
      command->clear();
      return true;
    case CommandCode::SlowRate:
      refusal = "SLOW_RATE command was received";
      break;
    case CommandCode::LowVersion:
      refusal = "LOW_VERSION command was received";
      break;
    case CommandCode::Reject:
      refusal = "REJECT command was received";
      break;
    case CommandCode::Liar:
      refusal = "LIAR command was received";
      break;
    case CommandCode::WrongListeningPort:
      refusal = "WRONG_LISTENING_PORT command was received";
      break;
    case CommandCode::FileRequest:
      link->setBusy();
      break;
    default:
      break;
  }
  if (refusal != nullptr) {
    log(refusal);
    command->clear();
    return true;
  }
  request(kControlTaskNumber,
          Mail(kReceivedCommandMail,
               std::make_shared<ReceivedCommand>(std::shared_ptr<NyRawCommand>(std::move(command)),
                                                 link->node(), link)));
  return false;
}

void ConnectionTask::sendRequest(const std::shared_ptr<Object>& body) {
  // Only mesh links are named as targets; the transfer links' lock is left to the uploaders.
  auto guardA = tableA_.hold();
  auto guardB = tableB_.hold();
  auto [option, command] = unpackSendRequest(body);
  const auto& target = option->target();

  std::vector<std::pair<ConnectionTable*, Entry>> picked;
  auto addAll = [&](ConnectionTable& table) {
    for (auto& entry : table.entries()) picked.emplace_back(&table, entry);
  };
  auto addOne = [&](ConnectionTable& table) {
    if (auto entry = pickOne(table, target)) picked.emplace_back(&table, *entry);
  };
  switch (option->targetKind()) {
    case kOneDownstream:
      addOne(tableB_);
      break;
    case kAllDownstream:
      addAll(tableB_);
      break;
    case kOneUpstream:
      addOne(tableA_);
      break;
    case kAllUpstream:
      addAll(tableA_);
      break;
    case kOneMeshLink:
      if (target) {
        addOne(tableA_);
        if (picked.empty()) addOne(tableB_);
      } else {
        const bool haveA = !tableA_.empty();
        const bool haveB = !tableB_.empty();
        if (haveA && (!haveB || randomNumber() % 2 == 0)) {
          addOne(tableA_);
        } else if (haveB) {
          addOne(tableB_);
        }
      }
      break;
    case kAllDownstreamThenUp:
      addAll(tableB_);
      addAll(tableA_);
      break;
    default:
      break;
  }

  const uint32_t timeout = Connection::configuredTimeout(configuration());
  for (auto& [table, entry] : picked) {
    try {
      if (!entry.second->hasConnection()) throw ConnectionClosed();
      NyConnection& connection = entry.second->connection();
      connection.setTimeout(timeout, 0);
      connection.sendCommand(*command);
    } catch (const SocketException&) {
      table->remove(entry.first);
    }
  }
}

}  // namespace mivel
