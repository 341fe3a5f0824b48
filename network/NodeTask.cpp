#include "network/NodeTask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "network/LinkSetUp.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Random.h"
#include "platform/StateFile.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "runtime/EventLines.h"
#include "runtime/MessageTimer.h"
#include "values/Configuration.h"
#include "values/Variant.h"

namespace mivel {

namespace {

// The longest wait on the sockets (mail cuts it short), so that a lost link is made up soon.
constexpr int64_t kIdleWaitMs = 1000;
// A listener that failed to accept (out of descriptors, say) is left alone this long.
constexpr int64_t kListenerRestMs = 1000;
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

// Where a caller listens: the address it called from, with the port it announced.
InternetAddress backAddress(Connection& link) {
  return InternetAddress(link.connection().remoteAddress().address(), link.node()->address().port());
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

// A caller on its way in: the set-up of its link, then, when the rules ask for it, the probe
// back to its listening port.
struct NodeTask::Caller {
  Caller(std::unique_ptr<NyConnection> connection, const Configuration& configuration)
      : address(connection->remoteAddress().address()),
        setUp(std::move(connection), configuration) {}

  uint32_t address;
  LinkSetUp setUp;
  // Once the set-up is over.
  std::shared_ptr<Connection> link;
  NyConnectionType connectionType;
  std::unique_ptr<LinkSetUp> probe;
  int64_t arrivedMs = 0;
  // When its socket (or its probe's) last stirred, and when the present stage began.
  int64_t stirredMs = 0;
  int64_t stageSinceMs = 0;

  // When it is given up: no sign of life for a time-out, or a stage past its allowance.
  int64_t limitMs(uint32_t timeoutSeconds) const {
    if (timeoutSeconds == 0) return std::numeric_limits<int64_t>::max();
    return std::min(stirredMs + int64_t{timeoutSeconds} * 1000,
                    stageSinceMs + Connection::allowanceMs(timeoutSeconds));
  }
  NyConnection& watched() { return probe ? probe->connection() : setUp.connection(); }
};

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

NodeTask::~NodeTask() = default;

uint32_t NodeTask::ownSpeed() {
  return static_cast<uint32_t>(configuration().lineSpeed());
}

void NodeTask::initialize() {
  std::string failure;
  if (!listen(&failure)) {
    const InternetAddress where(configuration().bindAddress(), configuration().listeningPort());
    throw Exception("cannot listen on " + where.toString() + ": " + failure);
  }
  loadNodeList();
}

void NodeTask::terminate() {
  // No caller is taken any more, and the link task is told to stop before the list is saved.
  listener_.reset();
  for (auto& caller : callers_) letGo(*caller);
  callers_.clear();
  setFlag(kLinkFlag, kStopLinkingBit);
  waitNone(kLinkFlag, kLinkingBit);
  nodeListSave_.runLast([this] { saveNodeList(); });
}

int NodeTask::control() {
  for (;;) {
    int result = step();
    if (result != kGoOn) return result;
  }
}

int NodeTask::step() {
  trimNodeTable();
  if (idle()) {
    try {
      acceptOne();
      // Rounds come as often as callers' bytes do; one request waiting for the link task is
      // enough.
      if (tableA_.count() < nonNegative(configuration().outgoingLinkCount()) &&
          (flagBits(kLinkFlag) & kLinkingBit) == 0 &&
          resource().mails().length(kLinkTaskNumber) == 0) {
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
      // A list that cannot be written now is tried again at the next beat; the node goes on.
      nodeListSave_.run([this] { saveNodeList(); });
      break;
    default:
      break;
  }
}

void NodeTask::logException(const std::exception& e) {
  log("例外: " + describeException(e) + "\n");
}

bool NodeTask::listen(std::string* failure) {
  listener_.reset();
  auto listener = std::make_unique<NyConnection>();
  const uint32_t timeout = Connection::configuredTimeout(configuration());
  listener->setTimeout(timeout, 0);
  try {
    listener->listen(configuration().listeningPort(), kBacklog, configuration().bindAddress());
  } catch (const SocketException& e) {
    logException(e);
    if (failure) *failure = e.code() != 0 ? std::strerror(e.code()) : e.what();
    return false;
  }
  listener_ = std::move(listener);
  listenerRestsUntil_ = 0;
  return true;
}

void NodeTask::acceptOne() {
  const uint32_t timeout = Connection::configuredTimeout(configuration());
  int64_t now = monotonicMs();
  const bool watchListener = listening() && now >= listenerRestsUntil_;
  std::vector<PollEntry> entries;
  entries.reserve(callers_.size() + 2);  // and the mailbox's
  int64_t waitMs = kIdleWaitMs;
  if (listening() && !watchListener) waitMs = std::min(waitMs, listenerRestsUntil_ - now);
  for (const auto& caller : callers_) {
    NyConnection& watched = caller->watched();
    entries.push_back(
        {watched.handle(), watched.connecting() ? Socket::kWritable : Socket::kReadable, 0});
    waitMs = std::min(waitMs, caller->limitMs(timeout) - now);
  }
  if (watchListener) entries.push_back({listener_->handle(), Socket::kReadable, 0});
  waitForMailOr(entries, std::max<int64_t>(0, waitMs));

  now = monotonicMs();
  for (size_t i = 0; i < callers_.size(); ++i) {
    Caller& caller = *callers_[i];
    bool done = false;
    if (entries[i].events != 0) {
      caller.stirredMs = now;
      done = moveOn(caller);
    } else if (now >= caller.limitMs(timeout)) {
      giveUp(caller);
      done = true;
    }
    if (done) callers_[i].reset();
  }
  std::erase(callers_, nullptr);
  if (watchListener && entries.back().events != 0) takeCallers();
}

void NodeTask::takeCallers() {
  const uint32_t timeout = Connection::configuredTimeout(configuration());
  for (size_t taken = 0; taken < kCallersAtOnce; ++taken) {
    std::unique_ptr<NyConnection> connection;
    try {
      connection = listener_->acceptCaller();
    } catch (const SocketException& e) {
      // Out of descriptors, most likely; the callers wait in the backlog meanwhile.
      logException(e);
      listenerRestsUntil_ = monotonicMs() + kListenerRestMs;
      return;
    }
    if (!connection) return;
    makeRoomFor(connection->remoteAddress().address());
    connection->setTimeout(timeout, 0);
    connection->setWaitless(true);
    auto caller = std::make_unique<Caller>(std::move(connection), configuration());
    caller->arrivedMs = monotonicMs();
    restartClock(*caller, caller->arrivedMs);
    // Our opening goes out at once, as ever; the caller's may be here already.
    if (!moveOn(*caller)) callers_.push_back(std::move(caller));
  }
}

void NodeTask::makeRoomFor(uint32_t address) {
  auto sameAddress = [address](const std::unique_ptr<Caller>& caller) {
    return caller->address == address;
  };
  const bool crowded = static_cast<size_t>(std::count_if(callers_.begin(), callers_.end(),
                                                         sameAddress)) >= kCallersPerAddress;
  if (!crowded && callers_.size() < kCallersAtOnce) return;
  // The least advanced gives way: one still in its handshake before one past it, before one
  // being probed back; the oldest first.
  auto rank = [](const Caller& caller) {
    return std::make_tuple(caller.probe != nullptr, caller.setUp.shookHands(), caller.arrivedMs);
  };
  auto chosen = callers_.end();
  for (auto it = callers_.begin(); it != callers_.end(); ++it) {
    if (crowded && !sameAddress(*it)) continue;
    if (chosen == callers_.end() || rank(**it) < rank(**chosen)) chosen = it;
  }
  letGo(**chosen);
  callers_.erase(chosen);
}

void NodeTask::restartClock(Caller& caller, int64_t now) {
  caller.stirredMs = now;
  caller.stageSinceMs = now;
}

bool NodeTask::moveOn(Caller& caller) {
  if (!caller.link) {
    try {
      if (!caller.setUp.advance()) return false;
      auto link = std::make_shared<Connection>();
      link->answered(caller.setUp, configuration(), caller.connectionType);
      caller.link = std::move(link);
    } catch (const std::exception&) {
      // One caller's trouble; the others go on.
      caller.setUp.close();
      return true;
    }
    if (decideUnprobed(caller.link, caller.setUp.header(), caller.connectionType)) return true;
    startProbe(caller);
    return caller.probe == nullptr;
  }
  bool reached = false;
  try {
    reached = caller.probe->advance();
    if (!reached) return false;
  } catch (const std::exception&) {
    reached = false;
  }
  caller.probe->close();
  decideProbed(caller.link, caller.connectionType, reached);
  return true;
}

void NodeTask::startProbe(Caller& caller) {
  try {
    caller.probe = std::make_unique<LinkSetUp>(backAddress(*caller.link),
                                               NyConnectionType::kTransferLink, true,
                                               configuration());
    caller.probe->connection().setTimeout(Connection::configuredTimeout(configuration()), 0);
    caller.probe->connection().setWaitless(true);
    restartClock(caller, monotonicMs());
  } catch (const std::exception&) {
    caller.probe.reset();
    decideProbed(caller.link, caller.connectionType, false);
  }
}

void NodeTask::giveUp(Caller& caller) {
  if (!caller.probe) {
    caller.setUp.close();
    return;
  }
  // A probe that found nobody in time has its answer.
  caller.probe->close();
  decideProbed(caller.link, caller.connectionType, false);
}

void NodeTask::letGo(Caller& caller) {
  if (caller.probe) caller.probe->close();
  if (caller.link) {
    caller.link->closeQuietly();
  } else {
    caller.setUp.close();
  }
}

void NodeTask::decide(const std::shared_ptr<Connection>& link, const NyProtocolHeader& header,
                      const NyConnectionType& connectionType) {
  if (decideUnprobed(link, header, connectionType)) return;
  decideProbed(link, connectionType, probeBack(backAddress(*link)));
}

bool NodeTask::decideUnprobed(const std::shared_ptr<Connection>& link,
                              const NyProtocolHeader& header,
                              const NyConnectionType& connectionType) {
  std::shared_ptr<NodeDetails> node = link->node();
  if (header.version() != NyProtocolHeader::kVersion) {
    NyLowVersion lowVersion;
    link->closeQuietly(&lowVersion);
    return true;
  }
  if (node->isSelf(configuration())) {
    link->closeQuietly();
    return true;
  }
  if (node->isRefused()) {
    NyReject reject;
    link->closeQuietly(&reject);
    return true;
  }
  if (connectionType.probeFlag()) {
    link->closeQuietly();
    return true;
  }
  return false;
}

void NodeTask::decideProbed(const std::shared_ptr<Connection>& link,
                            const NyConnectionType& connectionType, bool reached) {
  const Configuration& config = configuration();
  std::shared_ptr<NodeDetails> node = link->node();
  try {
    if (!reached) {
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
  // The file keeps the nodes it named while there is room, so the seeds a user gave survive a
  // time when this node knows nobody.
  saveNodeAddresses(addresses, configuration().nodeReferenceFile(), n);
}

void NodeTask::loadNodeList() {
  const double enough = 0.08 * configuration().nodeTableSize();
  const std::string& fileName = configuration().nodeReferenceFile();
  NodeListFile file;
  try {
    file = readNodeListFile(fileName);
  } catch (const FileError& e) {
    // Not a list this node could have written: aside before the next save replaces it.
    postEvent(setAsideAndTell(fileName, whyUnreadable(e)) + "; the node list starts empty");
    return;
  }
  if (file.leftOut > 0) {
    // The next save writes only what was kept: the whole file is kept beside it first.
    std::string kept;
    try {
      kept = "; the whole file is kept as " + copyAsideFile(fileName);
    } catch (const FileError& e) {
      kept = "; " + std::string(e.what());
    }
    postEvent(fileName + ": " + std::to_string(file.leftOut) +
              (file.leftOut == 1 ? " line" : " lines") + " past the first " +
              std::to_string(NodeListFile::kMaxLines) + " or longer than " +
              std::to_string(NodeListFile::kMaxLineBytes) + " bytes left out" + kept);
  }
  if (!file.unreadable.empty()) {
    // Said once: the next save keeps these lines as comments. A few numbers say enough.
    constexpr size_t kNumbersTold = 10;
    std::string numbers;
    for (size_t i = 0; i < file.unreadable.size() && i < kNumbersTold; ++i) {
      numbers += (numbers.empty() ? "" : ", ") + std::to_string(file.unreadable[i].number);
    }
    if (file.unreadable.size() > kNumbersTold) {
      numbers += " and " + std::to_string(file.unreadable.size() - kNumbersTold) + " more";
    }
    postEvent(fileName + ": " + (file.unreadable.size() == 1 ? "line " : "lines ") + numbers +
              " named no node (write IP:PORT or a node address string); left out");
  }
  for (const NodeListFile::Entry& entry : file.entries) {
    if (nodeTable_.count() > enough) break;
    auto node = std::make_shared<NodeDetails>(entry.address);
    nodeTable_.add(node->key(), node);
  }
}

void NodeTask::pruneOne(int64_t now) {
  size_t shortest = 0;
  for (const std::string& keyword : configuration().keywords()) {
    size_t length = wireLength(keyword);
    if (length != 0 && (shortest == 0 || length < shortest)) shortest = length;
  }
  const uint32_t half = static_cast<uint32_t>(shortest / 2);
  const uint32_t own = ownSpeed();
  if (now == 0) now = nowSeconds();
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
