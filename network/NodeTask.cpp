#include "network/NodeTask.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Random.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "runtime/MessageTimer.h"
#include "values/Configuration.h"
#include "values/Variant.h"

namespace mivel {

namespace {

constexpr uint32_t kIdleMailWaitMs = 1000;
constexpr size_t kPointOnArrival = 5;
constexpr size_t kPointOnRefusal = 20;

// Link ages (seconds) past which pruneOne drops an outgoing link.
constexpr int64_t kOldestLink = 900;
constexpr int64_t kOldestEqualSpeedLink = 300;
constexpr int64_t kOldestSlowerLink = 30;
constexpr int64_t kOldestDissimilarLink = 50;
constexpr int64_t kNewestLinkKept = 50;

void registerNodeTimer(TaskBase& task, int32_t period, int64_t tag) {
  registerTimer(task, kNodeTaskNumber, period, std::make_shared<VLong>(tag));
}

// A count or limit of the settings; a negative one counts as 0.
uint32_t nonNegative(int32_t value) {
  return static_cast<uint32_t>(std::max<int32_t>(0, value));
}

// Byte length of a keyword as it travels.
size_t wireLength(const std::string& keyword) {
  try {
    return toMultiByte(keyword).size();
  } catch (const CodePageError&) {
    return keyword.size();
  }
}

}  // namespace

NodeTask::NodeTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, std::move(resource), kNodeTaskNumber),
      nodeTable_(environment.nodeTable()),
      tableA_(environment.connectionTableA()),
      tableB_(environment.connectionTableB()),
      tableC_(environment.connectionTableC()) {
  registerNodeTimer(*this, 30, kSurplusTimer);
  registerNodeTimer(*this, 20, kPruneTimer);
  registerNodeTimer(*this, 60, kSaveTimer);
}

uint32_t NodeTask::ownSpeed() {
  return static_cast<uint32_t>(configuration().lineSpeed());
}

void NodeTask::initialize() {
  if (!listen())
    throw Exception("cannot listen on port " + std::to_string(configuration().listeningPort()));
  loadNodeList();
}

void NodeTask::terminate() {
  // No caller is taken any more, and the link task is told to stop before the list is saved.
  listener_.reset();
  setFlag(kLinkFlag, kStopLinkingBit);
  waitNone(kLinkFlag, kLinkingBit);
  try {
    saveNodeList();
  } catch (const std::exception& e) {
    logException(e);
  }
}

int NodeTask::control() {
  for (;;) {
    int result = step();
    if (result != kGoOn) return result;
  }
}

int NodeTask::step() {
  trimNodeTable();
  // A listener is watched for callers and mail alike (acceptOne); without one only mail comes.
  if (!hasMailFor(listening() ? 0 : kIdleMailWaitMs)) {
    try {
      acceptOne();
      if (tableA_.count() < nonNegative(configuration().outgoingLinkCount()) &&
          (flagBits(kLinkFlag) & kLinkingBit) == 0) {
        resource().mails().post(kLinkTaskNumber, Mail(kMakeLinkMail));
      }
    } catch (const std::exception&) {
      // One caller's trouble; the listener goes on.
    }
    return kGoOn;
  }
  Mail mail = getMail();
  try {
    return handleMail(mail);
  } catch (const std::exception& e) {
    logException(e);
    return kGoOn;
  }
}

int NodeTask::handleMail(const Mail& mail) {
  switch (mail.kind()) {
    case kTerminateMail:
      return kTerminate;
    case kRestartMail: {
      bool listens = false;
      try {
        listens = listen();
      } catch (const std::exception& e) {
        logException(e);
      }
      Mail answer(kRestartMail);
      answer.setArgument(listens ? 1 : 2);
      request(mail.source(), std::move(answer));
      // The starter waits for this task's bit as the sign that the restart is done.
      if (listens) setFlag(kStartFlag, kNodeStartBit);
      return kGoOn;
    }
    case kTimerTickMail:
      if (auto tag = mail.bodyAs<Variant>()) onTimer(tag->toLong());
      return kGoOn;
    case kNodeDetailsMail:
      if (auto node = mail.bodyAs<NodeDetails>()) consider(std::move(node));
      return kGoOn;
    case kReloadNodeListMail:
      saveNodeList();
      loadNodeList();
      return kGoOn;
    default:
      return kGoOn;
  }
}

void NodeTask::onTimer(int64_t tag) {
  const uint32_t limit = nonNegative(configuration().outgoingLinkCount());
  switch (tag) {
    case kSurplusTimer:
      if (tableA_.count() > limit) pruneOne();
      if (tableA_.count() > limit) pruneNewest();
      break;
    case kPruneTimer:
      if (!tableA_.empty() || !tableB_.empty()) pruneOne();
      break;
    case kSaveTimer:
      saveNodeList();
      break;
    default:
      break;
  }
}

void NodeTask::logException(const std::exception& e) {
  log("例外: " + describeException(e) + "\n");
}

bool NodeTask::listen() {
  listener_.reset();
  auto listener = std::make_unique<NyConnection>();
  const uint32_t timeout = Connection::configuredTimeout(configuration());
  listener->setTimeout(timeout, 0);
  try {
    listener->listen(configuration().listeningPort(), kBacklog);
  } catch (const SocketException& e) {
    logException(e);
    return false;
  }
  listener_ = std::move(listener);
  listenSeconds_ = timeout;
  return true;
}

bool NodeTask::callerWaiting() {
  const int64_t deadline = monotonicMs() + static_cast<int64_t>(listenSeconds_) * 1000;
  std::vector<pollfd> fds;
  // Asleep until a caller knocks, a mail comes or the listening time is over.
  waitForMailOr(fds, [&](std::vector<pollfd>& watched) {
    watched.push_back(pollfd{listener_->handle(), POLLIN, 0});
    return std::max<int64_t>(0, deadline - monotonicMs());
  });
  return fds.front().revents != 0;
}

void NodeTask::acceptOne() {
  if (!listening() || !callerWaiting()) return;
  // From the first caller on, however this one fares.
  listenSeconds_ = kListenSeconds;
  listener_->setTimeout(Connection::configuredTimeout(configuration()), 0);
  auto [connection, header] = listener_->accept();
  auto link = std::make_shared<Connection>();
  NyConnectionType connectionType;
  link->answer(header, std::move(connection), configuration(), connectionType);
  decide(link, header, connectionType);
}

void NodeTask::decide(const std::shared_ptr<Connection>& link, const NyProtocolHeader& header,
                      const NyConnectionType& connectionType) {
  const Configuration& config = configuration();
  std::shared_ptr<NodeDetails> node = link->node();
  try {
    if (header.version() != NyProtocolHeader::kVersion) {
      NyLowVersion lowVersion;
      link->closeQuietly(&lowVersion);
      return;
    }
    if (node->isSelf(config)) {
      link->closeQuietly();
      return;
    }
    if (node->isRefused()) {
      NyReject reject;
      link->closeQuietly(&reject);
      return;
    }
    if (connectionType.probeFlag()) {
      link->closeQuietly();
      return;
    }
    const InternetAddress back(link->connection().remoteAddress().address(),
                               node->address().port());
    if (!probeBack(back)) {
      NyWrongListeningPort wrongPort;
      link->closeQuietly(&wrongPort);
      return;
    }
    if (connectionType.isType1()) {
      if (tableC_.count() < nonNegative(config.incomingTransferLimit()) &&
          !tableC_.contains(node->key())) {
        node->setAddress(link->connection().remoteAddress());
        tableC_.add(node->key(), link);
      } else {
        NyConnectedLimitation limitation;
        link->connection().sendCommand(limitation);
        link->closeQuietly();
      }
      return;
    }
    if (!connectionType.isType0()) {
      // Link type 2 is understood but not served.
      link->closeQuietly();
      return;
    }
    consider(node);
    pointElsewhere(kPointOnArrival, *link);
    const uint32_t own = ownSpeed();
    const bool refuse = tableB_.count() >= nonNegative(config.incomingLinkLimit()) ||
                        node->speed() > own || tableB_.contains(node->key());
    if (!refuse && (node->suitsSpeed(own) || node->speed() >= own || randomNumber() % 3 == 0)) {
      tableB_.add(node->key(), link);
      return;
    }
    pointElsewhere(kPointOnRefusal, *link);
    link->closeQuietly();
  } catch (const SocketException&) {
    // The caller went away while being answered; the link closes with its last owner.
    if (link->hasConnection()) link->connection().close();
  }
}

void NodeTask::pointElsewhere(size_t count, Connection& link) {
  std::set<uint64_t> told;
  for (const auto& candidate : nodeTable_.candidates(count, *link.node())) {
    if (!told.insert(candidate->key()).second) continue;
    NyAnotherNode another;
    try {
      const InternetAddress address = candidate->address();
      another.setAddress(address.address());
      another.setPort(address.port());
      another.setSpeed(candidate->speed());
      another.setKeywords(candidate->keywords());
    } catch (const Exception&) {
      // A record whose keywords have no wire form is not worth a refusal of the link.
      continue;
    }
    link.connection().sendCommand(another);
  }
}

bool NodeTask::probeBack(const InternetAddress& address) {
  Connection probe;
  return probe.probe(address, configuration());
}

void NodeTask::consider(std::shared_ptr<NodeDetails> node) {
  const uint32_t own = ownSpeed();
  const double fewNodes = 0.2 * configuration().nodeTableSize();
  if (node->speedSuits(own)) {
    node->raiseScore(4);
  } else if (nodeTable_.count() < fewNodes && node->speed() > own && node->similarity() != 0 &&
             randomNumber() % 2 == 0) {
    node->raiseScore(4);
  } else if (node->speed() > own) {
    node->raiseScore(randomNumber() % 8 == 0 ? 4 : 1);
  } else {
    node->lowerScore(16);
    node->lowerScore(16);
  }
  nodeTable_.add(node->key(), node);
}

void NodeTask::trimNodeTable() {
  const int32_t limit = configuration().nodeTableSize();
  auto guard = nodeTable_.hold();
  const uint32_t count = nodeTable_.count();
  if (limit < 0 || count < static_cast<uint32_t>(limit)) return;
  const auto dropTo = static_cast<uint32_t>(0.6 * limit);
  const uint32_t keep = count > dropTo ? count - dropTo : 0;
  NodeList nodes = nodeTable_.values();
  sortBestFirst(nodes);
  nodeTable_.clear();
  for (uint32_t i = 0; i < keep && i < nodes.size(); ++i) {
    nodeTable_.add(nodes[i]->key(), nodes[i]);
  }
}

void NodeTask::saveNodeList() {
  const auto n = static_cast<size_t>(std::lround(0.1 * configuration().nodeTableSize()));
  NodeList nodes = nodeTable_.values();
  sortBestFirst(nodes);
  std::vector<InternetAddress> addresses;
  for (size_t i = 0; i < n && i < nodes.size(); ++i) addresses.push_back(nodes[i]->address());
  saveNodeAddresses(addresses, configuration().nodeReferenceFile());
}

void NodeTask::loadNodeList() {
  const double enough = 0.08 * configuration().nodeTableSize();
  for (const InternetAddress& address : loadNodeAddresses(configuration().nodeReferenceFile())) {
    if (nodeTable_.count() > enough) break;
    auto node = std::make_shared<NodeDetails>(address);
    nodeTable_.add(node->key(), node);
  }
}

void NodeTask::pruneOne() {
  size_t shortest = 0;
  for (const std::string& keyword : configuration().keywords()) {
    size_t length = wireLength(keyword);
    if (length != 0 && (shortest == 0 || length < shortest)) shortest = length;
  }
  const uint32_t half = static_cast<uint32_t>(shortest / 2);
  const uint32_t own = ownSpeed();
  const int64_t now = nowSeconds();
  auto guard = tableA_.hold();
  for (const auto& [key, link] : tableA_.entries()) {
    const int64_t age = now - link->openedAt();
    auto node = link->node();
    if (!node) continue;
    const uint32_t speed = node->speed();
    if (age > kOldestLink || (speed == own && age > kOldestEqualSpeedLink) ||
        (speed < own && age > kOldestSlowerLink) ||
        (node->similarity() < half && age > kOldestDissimilarLink)) {
      tableA_.remove(key);
      return;
    }
  }
}

void NodeTask::pruneNewest() {
  auto guard = tableA_.hold();
  uint64_t newestKey = 0;
  int64_t newest = -1;
  for (const auto& [key, link] : tableA_.entries()) {
    if (link->openedAt() > newest) {
      newest = link->openedAt();
      newestKey = key;
    }
  }
  if (newest >= 0 && nowSeconds() - newest > kNewestLinkKept) tableA_.remove(newestKey);
}

}  // namespace mivel
