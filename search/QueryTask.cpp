#include "search/QueryTask.h"

#include <algorithm>
#include <cmath>

#include "network/CommandSendOption.h"
#include "network/NodeTable.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/MessageTimer.h"
#include "search/KeyTask.h"
#include "search/NyConditionalDiffusionRequest.h"
#include "search/NyDiffusionRequest.h"
#include "values/Configuration.h"
#include "values/Variant.h"

namespace mivel {

namespace {

constexpr uint32_t kPauseBetweenMailsMs = 10;
// Seconds between two immediate queries for new search words.
constexpr int64_t kImmediateQueryGap = 3;
// Conditional diffusion requests are answered in windows of this many seconds; after the
// first answer of a window, this many more.
constexpr int64_t kConditionalWindow = 20;
constexpr uint32_t kWindowAnswers = 5;
// Answers larger than this are cut to a random size.
constexpr uint32_t kLargestAnswer = 1200;

template <class T>
const T& pick(const std::vector<T>& items) {
  return items[randomNumber() % items.size()];
}

bool coin(uint32_t sides) {
  return randomNumber() % sides == 0;
}

// A via node names a link's node when it is the node's address or its announced one.
bool namesNode(const ViaNode& via, const NodeDetails& node) {
  auto same = [&](const InternetAddress& a) {
    return a.address() == via.address() && a.port() == via.port();
  };
  if (same(node.address())) return true;
  auto announced = node.announcedAddress();
  return announced && same(*announced);
}

size_t frameSize(const NyQuery& query) {
  // Built once; keys added afterwards are counted one by one.
  NyQuery copy = query;
  return copy.toBytes().size();
}

}  // namespace

const std::vector<std::string>& QueryTask::defaultWords() {
  static const std::vector<std::string> words = {"zip", "avi", "mp3", "mpg", "jpg", "txt"};
  return words;
}

size_t appendKeys(NyQuery& query, const KeyList& keys) {
  if (keys.empty()) return 0;
  size_t size = frameSize(query);
  size_t added = 0;
  for (const auto& key : keys) {
    if (query.keys().size() >= NyQuery::kMaxKeys) break;
    const size_t length = key->byteLength();
    // Room is kept for one more via node: the query may still be forwarded.
    if (size + length + 6 > NyCommand::kMaxFrameLength) break;
    query.addKey(*key);
    size += length;
    ++added;
  }
  return added;
}

QueryTask::QueryTask(Environment& environment, std::shared_ptr<TaskResource> resource)
    : TaskBase(environment, std::move(resource), kQueryTaskNumber),
      upstream_(environment.connectionTableA()),
      downstream_(environment.connectionTableB()),
      clock_(nowSeconds) {
  const std::pair<int32_t, Beat> timers[] = {
      {3, kQueryBeat}, {15, kConditionalDiffusionBeat}, {5, kDiffusionBeat}};
  for (auto [period, tag] : timers) {
    registerTimer(*this, kQueryTaskNumber, period, std::make_shared<VLong>(tag));
  }
}

int QueryTask::control() {
  for (;;) {
    int result = handleMail();
    if (result != 0) return result;
    sleepMs(kPauseBetweenMailsMs);
  }
}

int QueryTask::handleMail() {
  return handleMail(getMail());
}

int QueryTask::handleMail(const Mail& mail) {
  // Most of what arrives here was sent by other nodes: a failure ends the mail, not the task.
  try {
    return dispatch(mail);
  } catch (const Exception& e) {
    deadLog("handleMail Exception: " + describeException(e));
    return 0;
  }
}

int QueryTask::dispatch(const Mail& mail) {
  switch (mail.kind()) {
    case kTerminateMail:
      return kTerminate;
    case kQueryMail:
      if (auto query = mail.bodyAs<NyQuery>()) handleQuery(std::move(query));
      return 0;
    case kDiffusionRequestMail:
      if (auto received = mail.bodyAs<ReceivedCommand>()) {
        const auto& link = received->connection();
        if (link && link->quietFor20(now())) {
          answerDiffusion(*received);
          link->stampFirst(now());
        }
        received->command().clear();
      }
      return 0;
    case kConditionalDiffusionRequestMail:
      if (auto received = mail.bodyAs<ReceivedCommand>()) {
        if (windowAdmits()) answerConditionalDiffusion(*received);
        received->command().clear();
      }
      return 0;
    // A box may hold many words (the downloads resumed at start-up): one mail, one pause.
    case kAddSearchWordMail:
      if (auto box = mail.bodyAs<SearchWordBox>()) {
        for (const std::string& word : box->array()) addSearchWord(word);
      }
      return 0;
    case kRemoveSearchWordMail:
      if (auto box = mail.bodyAs<SearchWordBox>()) {
        for (const std::string& word : box->array()) removeSearchWord(word);
      }
      return 0;
    case kTimerTickMail:
      if (auto tag = mail.bodyAs<VLong>()) beat(tag->toLong());
      return 0;
    case kOfferKeysMail:
      if (auto box = mail.bodyAs<KeyBox>()) offerKeys(box->array());
      return 0;
    default:
      return 0;
  }
}

void QueryTask::beat(int64_t which) {
  switch (which) {
    case kQueryBeat:
      if (searchWords_.empty()) return;
      sendWaitingBurst();
      queryUpstream();
      if (!downstream_.empty()) queryDownstream();
      return;
    case kConditionalDiffusionBeat:
      if (!searchWords_.empty()) requestConditionalDiffusion();
      return;
    case kDiffusionBeat:
      requestDiffusion();
      return;
    default:
      return;
  }
}

bool QueryTask::windowAdmits() {
  const int64_t t = now();
  if (windowCount_ == 0) {
    windowStart_ = t;
    windowCount_ = 1;
    return true;
  }
  if (windowCount_ <= kWindowAnswers) {
    ++windowCount_;
    return true;
  }
  if (t - windowStart_ > kConditionalWindow) {
    windowStart_ = t;
    windowCount_ = 1;
    return true;
  }
  return false;
}

void QueryTask::send(uint32_t mode, std::optional<InternetAddress> target,
                     std::shared_ptr<NyCommand> command) {
  request(kConnectionTaskNumber,
          Mail(kSendCommandMail, makeSendRequest(std::make_shared<CommandSendOption>(mode, target),
                                                 std::move(command))));
}

ViaNode QueryTask::self() {
  return ViaNode(configuration().ownAddress(), configuration().listeningPort());
}

bool QueryTask::fewNodes() {
  return environment().nodeTable().count() < 0.025 * configuration().nodeTableSize();
}

std::vector<std::string> QueryTask::searchWords() const {
  std::vector<std::string> words;
  for (const auto& [word, marker] : searchWords_) words.push_back(word);
  return words;
}

std::vector<std::string> QueryTask::plainWords() const {
  std::vector<std::string> words;
  for (const auto& [word, marker] : searchWords_) {
    if (!word.empty() && word.front() != '%') words.push_back(word);
  }
  return words;
}

std::string QueryTask::chooseWord() {
  const std::vector<std::string> all = searchWords();
  if (fewNodes()) {
    if (coin(2) || all.empty()) return pick(defaultWords());
    return pick(all);
  }
  if (all.empty()) return {};
  if (coin(3)) {
    const std::vector<std::string> plain = plainWords();
    return plain.empty() ? pick(all) : pick(plain);
  }
  return pick(all);
}

std::shared_ptr<NyQuery> QueryTask::makeQuery(bool downstream, const std::string& keyword) {
  auto query = std::make_shared<NyQuery>();
  query->setQr(0);
  query->setDiffusion(false);
  query->setBbs(false);
  query->setDownstream(downstream);
  query->setQueryId(static_cast<uint16_t>(++counter_));
  query->setKeyword(keyword);
  query->addViaNode(self());
  return query;
}

void QueryTask::queryUpstream() {
  if (upstream_.empty()) return;
  const std::string word = chooseWord();
  if (word.empty()) return;
  // A word that has found nothing yet climbs from every upstream link: one walk reaches only a
  // few nodes of a large mesh, and each link still gets no more than its one query of a beat.
  const size_t walks = foundAny(word)
                           ? static_cast<size_t>(std::max(1, configuration().queryLinks()))
                           : upstream_.count();
  if (walks <= 1) {
    queryUpstreamNow(word);
    return;
  }
  // Each walk starts on a link of its own: no link gets more than the one query of a beat.
  auto links = upstream_.entries();
  const size_t count = std::min(links.size(), walks);
  for (size_t i = 0; i < count; ++i) {
    std::swap(links[i], links[i + randomNumber() % (links.size() - i)]);
    if (auto node = links[i].second->node()) {
      send(kOneUpstream, node->address(), makeQuery(false, word));
    }
  }
}

void QueryTask::queryDownstream() {
  const std::string word = chooseWord();
  if (word.empty()) return;
  if (foundAny(word)) {
    send(kOneDownstream, std::nullopt, makeQuery(true, word));
    return;
  }
  for (const auto& [key, link] : downstream_.entries()) {
    if (auto node = link->node()) send(kOneDownstream, node->address(), makeQuery(true, word));
  }
}

bool QueryTask::foundAny(const std::string& word) {
  return !searchKeys(keywordSearch(word, 1)).empty();
}

void QueryTask::offerKeys(const KeyList& keys) {
  if (keys.empty()) return;
  // The form of a diffusion answer: every peer stores its keys and routes it no further.
  for (ConnectionTable* table : {&upstream_, &downstream_}) {
    for (const auto& [key, link] : table->entries()) {
      auto node = link->node();
      if (!node) continue;
      send(kOneMeshLink, node->address(), diffusionAnswer(static_cast<uint16_t>(counter_++), keys));
    }
  }
}

void QueryTask::queryUpstreamNow(const std::string& word) {
  if (upstream_.empty()) return;
  send(kOneUpstream, std::nullopt, makeQuery(false, word));
}

void QueryTask::requestConditionalDiffusion() {
  ConnectionTable* table;
  uint32_t mode;
  if (!downstream_.empty()) {
    table = &downstream_;
    mode = kOneDownstream;
  } else if (!upstream_.empty() && coin(3)) {
    table = &upstream_;
    mode = kOneUpstream;
  } else {
    return;
  }
  const std::vector<std::string> plain = plainWords();
  if (plain.empty()) return;
  // The link is chosen here rather than by the connection task, so that its window is known.
  const int64_t t = now();
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [key, link] : table->entries()) {
    if (link->node() && conditionalRoom(link->key(), t)) open.push_back(link);
  }
  if (open.empty()) return;
  sendConditionalDiffusionRequest(*pick(open), mode, pick(plain));
}

bool QueryTask::conditionalRoom(uint64_t link, int64_t t) {
  // Links gone or quiet for a whole window are forgotten here.
  for (auto it = conditionalSent_.begin(); it != conditionalSent_.end();) {
    auto& times = it->second;
    while (!times.empty() && t - times.front() >= kConditionalWindowSeconds) times.pop_front();
    it = times.empty() ? conditionalSent_.erase(it) : std::next(it);
  }
  auto it = conditionalSent_.find(link);
  return it == conditionalSent_.end() || it->second.size() < kConditionalWindowRequests;
}

bool QueryTask::sendConditionalDiffusionRequest(const Connection& link, uint32_t mode,
                                                const std::string& keyword) {
  auto node = link.node();
  const int64_t t = now();
  if (!node || !conditionalRoom(link.key(), t)) return false;
  auto request = std::make_shared<NyConditionalDiffusionRequest>();
  request->setKeyword(keyword);
  request->setQueryId(++counter_);
  send(mode, node->address(), std::move(request));
  conditionalSent_[link.key()].push_back(t);
  return true;
}

void QueryTask::requestDiffusion() {
  const uint32_t transfer =
      environment().connectionTableC().count() + environment().connectionTableD().count();
  const bool crowded = configuration().downloadLimit() < static_cast<int64_t>(transfer);
  const int64_t t = now();
  auto askFirstQuiet = [&](ConnectionTable& table, uint32_t mode) {
    for (auto& [key, link] : table.entries()) {
      if (!link->quietFor30(t)) continue;
      // A crowded node asks only every other time, but waits its turn either way.
      if (!(crowded && coin(2))) sendDiffusionRequest(*link, mode);
      link->stampSecond(t);
      return true;
    }
    return false;
  };
  // No upstream link, or none quiet: the downstream links' turn.
  if (!askFirstQuiet(upstream_, kOneUpstream)) askFirstQuiet(downstream_, kOneDownstream);
}

void QueryTask::sendDiffusionRequest(const Connection& link, uint32_t mode) {
  auto node = link.node();
  if (!node) return;
  send(mode, node->address(), std::make_shared<NyDiffusionRequest>());
}

void QueryTask::addSearchWord(const std::string& word) {
  if (word.size() <= 1) return;
  // A word that cannot travel would fail on every beat.
  try {
    NyQuery query;
    query.setKeyword(word);
    NyConditionalDiffusionRequest request;
    request.setKeyword(word);
  } catch (const Exception& e) {
    log("search word refused: " + describeException(e));
    return;
  }
  searchWords_[word] = 0;
  // Bursts keep a few seconds apart: a flurry of words (the downloads resumed at start-up) is
  // spread over the next beats instead of sent at once.
  if (waitingBursts_.empty() && now() - lastImmediateQuery_ > kImmediateQueryGap) {
    burst(word);
  } else if (waitingWords_.insert(word).second) {
    waitingBursts_.push_back(word);
  }
}

void QueryTask::burst(const std::string& word) {
  const auto up = upstream_.entries();
  const auto down = downstream_.entries();
  for (const auto& [key, link] : up) {
    if (auto node = link->node()) send(kOneUpstream, node->address(), makeQuery(false, word));
  }
  for (const auto& [key, link] : down) {
    if (auto node = link->node()) send(kOneDownstream, node->address(), makeQuery(true, word));
  }
  for (const auto& [key, link] : up) sendConditionalDiffusionRequest(*link, kOneUpstream, word);
  for (const auto& [key, link] : down) sendConditionalDiffusionRequest(*link, kOneDownstream, word);
  lastImmediateQuery_ = now();
}

void QueryTask::sendWaitingBurst() {
  if (waitingBursts_.empty() || now() - lastImmediateQuery_ <= kImmediateQueryGap) return;
  std::string word = std::move(waitingBursts_.front());
  waitingBursts_.pop_front();
  waitingWords_.erase(word);
  burst(word);
}

void QueryTask::removeSearchWord(const std::string& word) {
  searchWords_.erase(word);
  if (waitingWords_.erase(word) != 0) std::erase(waitingBursts_, word);
}

void QueryTask::dropQuery(NyQuery& query) {
  query.clear();
  query.dump();
}

void QueryTask::handleQuery(std::shared_ptr<NyQuery> query) {
  if (query->diffusion() || query->keyword().empty()) {
    dropQuery(*query);
    return;
  }
  if (query->qr() == 1) {
    returnResponse(std::move(query));
    return;
  }
  if (query->viaNodes().empty()) {
    dropQuery(*query);
    return;
  }
  routeQuery(std::move(query));
}

std::optional<InternetAddress> QueryTask::pickUpstreamLink(const std::vector<ViaNode>& via) {
  auto hop = pickLink(via, false);
  if (!hop) return std::nullopt;
  return hop->address;
}

std::optional<QueryTask::Hop> QueryTask::pickLink(const std::vector<ViaNode>& via, bool eitherWay) {
  std::vector<Hop> free;
  auto addFree = [&](ConnectionTable& table, bool downward) {
    for (auto& [key, link] : table.entries()) {
      auto node = link->node();
      if (!node) continue;
      bool passed = std::any_of(via.begin(), via.end(),
                                [&](const ViaNode& v) { return namesNode(v, *node); });
      if (!passed) free.push_back({node->address(), downward});
    }
  };
  addFree(upstream_, false);
  if (eitherWay) addFree(downstream_, true);
  if (free.empty()) return std::nullopt;
  return pick(free);
}

bool QueryTask::pathContainsSelf(const std::vector<ViaNode>& via) {
  const ViaNode me = self();
  return std::find(via.begin(), via.end(), me) != via.end();
}

void QueryTask::routeQuery(std::shared_ptr<NyQuery> query) {
  // The walk goes on by any link, up or down: a walk that only climbs (or only descends) misses
  // every holder whose path from here turns, which in a large mesh is most of them.
  const auto hop = pickLink(query->viaNodes(), true);
  const bool spent = query->keys().size() >= kQueryKeyLimit ||
                     query->viaNodes().size() >= kViaLimit || pathContainsSelf(query->viaNodes());
  if (!spent) {
    // Also where the query can go no further: the files of the node at the end of its path
    // are found too.
    const auto limit = static_cast<uint32_t>(kQueryKeyLimit - query->keys().size());
    appendKeys(*query, searchKeys(keywordSearch(query->keyword(), limit)));
    if (hop && query->keys().size() < kQueryKeyLimit) {
      query->addViaNode(self());
      // The flag tells the next node which way its link back to this one goes.
      query->setDownstream(hop->downward);
      send(hop->downward ? kOneDownstream : kOneUpstream, hop->address, std::move(query));
      return;
    }
  }
  query->setQr(1);
  returnResponse(std::move(query));
}

void QueryTask::returnResponse(std::shared_ptr<NyQuery> query) {
  std::vector<ViaNode> via = query->viaNodes();
  // An empty via list: the response is back at the node that started the query.
  if (via.empty()) {
    dropQuery(*query);
    return;
  }
  const ViaNode previous = via.back();
  via.pop_back();
  query->setViaNodes(std::move(via));
  const InternetAddress target(previous.address(), previous.port());
  // A walk may have gone up and down: the previous node is looked for in both tables. The flag
  // only ever told the first hop back which way to go.
  query->setDownstream(false);
  send(kOneMeshLink, target, std::move(query));
}

uint32_t QueryTask::answerSize(uint32_t senderSpeed) {
  if (senderSpeed == 0) return 0;
  const int64_t own = configuration().lineSpeed();
  const int64_t slower = std::min<int64_t>(senderSpeed, own);
  const double n = std::trunc(static_cast<double>(slower) / 40 * 128 / 2);
  if (n <= 0) return 30;
  return static_cast<uint32_t>(std::min(n, 4294967295.0));
}

std::shared_ptr<NyQuery> QueryTask::diffusionAnswer(uint16_t queryId, const KeyList& keys) {
  auto answer = std::make_shared<NyQuery>();
  answer->setQr(0);
  answer->setDiffusion(true);
  answer->setQueryId(queryId);
  answer->addViaNode(self());
  appendKeys(*answer, keys);
  return answer;
}

void QueryTask::sendAnswer(const ReceivedCommand& received, uint16_t queryId, const KeyList& keys) {
  send(kOneMeshLink, received.node()->address(), diffusionAnswer(queryId, keys));
}

void QueryTask::answerDiffusion(const ReceivedCommand& received) {
  const auto& node = received.node();
  if (!node) return;
  uint32_t n = answerSize(node->speed());
  if (n == 0) return;
  if (n > kLargestAnswer) n = 400 + randomNumber() % 500;
  const uint32_t half = n / 2;
  KeyList found;
  {
    auto guard = environment().keyTable().hold();
    for (const std::string& keyword : node->keywords()) {
      if (found.size() >= half) break;
      if (keyword.empty()) continue;
      KeyList more = searchKeys(keywordSearch(keyword, static_cast<uint32_t>(half - found.size())));
      found.insert(found.end(), more.begin(), more.end());
    }
    KeyList rest = searchKeys(
        KeySearch{".", kWordSearch, static_cast<uint32_t>(n - std::min<size_t>(n, found.size()))});
    found.insert(found.end(), rest.begin(), rest.end());
  }
  sendAnswer(received, static_cast<uint16_t>(counter_++), found);
}

void QueryTask::answerConditionalDiffusion(const ReceivedCommand& received) {
  NyConditionalDiffusionRequest request(received.command());
  const auto& node = received.node();
  if (!node) return;
  uint32_t n = answerSize(node->speed());
  if (n == 0) return;
  if (n > kLargestAnswer) n = 800 + randomNumber() % 200;
  const std::string keyword = request.keyword();
  KeyList keys;
  if (!keyword.empty()) keys = searchKeys(keywordSearch(keyword, n));
  sendAnswer(received, static_cast<uint16_t>(request.queryId()), keys);
}

KeyList QueryTask::searchKeys(const KeySearch& search) {
  return mivel::searchKeys(environment().keyTable(), search);
}

}  // namespace mivel
