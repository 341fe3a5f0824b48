/*
 * Holds the record of one peer node: addresses, name, version, speed, keywords, score, similarity,
 * state and link time, each read and written under one mutex so tasks can share a record. The
 * setters of score, similarity and speed recompute a packed rank; update fills the record from a
 * peer's handshake and negotiation. nodeKey packs an address into a table key, and the sort
 * functions order node lists by rank, highest first.
 */
#include "network/NodeDetails.h"

#include <algorithm>

#include "network/Cluster.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NyProtocolHeader.h"
#include "protocol/NySpeed.h"
#include "values/Configuration.h"

namespace mivel {

uint64_t nodeKey(const InternetAddress& address) {
  return static_cast<uint64_t>(address.address()) << 32 | address.port();
}

NodeDetails::NodeDetails(const InternetAddress& address) : address_(address) {
  // Ranked at once, but still new until its first re-rank from outside.
  rank_ = score_ << 24;
}

void NodeDetails::rerankLocked() {
  // Score byte on top, then similarity byte, then the low 16 bits of speed, so score decides
  // first; score 10, similarity 3, speed 500 gives 0x0A0301F4. A speed of 70000 wraps to 4464.
  rank_ = (score_ % 256) << 24 | (similarity_ % 256) << 16 | (speed_ % 65536);
  // Every setter of score, similarity or speed comes through here, so any of them ends the new
  // state.
  new_ = false;
}

void NodeDetails::rerank() {
  std::lock_guard lock(mutex_);
  rerankLocked();
}

bool NodeDetails::isNew() const {
  std::lock_guard lock(mutex_);
  return new_;
}

uint32_t NodeDetails::similarity() const {
  std::lock_guard lock(mutex_);
  return similarity_;
}

uint32_t NodeDetails::score() const {
  std::lock_guard lock(mutex_);
  return score_;
}

std::string NodeDetails::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

uint16_t NodeDetails::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

InternetAddress NodeDetails::address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

std::optional<InternetAddress> NodeDetails::announcedAddress() const {
  std::lock_guard lock(mutex_);
  return announced_;
}

NodeDetails::Keywords NodeDetails::keywords() const {
  std::lock_guard lock(mutex_);
  return keywords_;
}

std::string NodeDetails::keyword(size_t index) const {
  std::lock_guard lock(mutex_);
  return keywords_.at(index);
}

uint32_t NodeDetails::speed() const {
  std::lock_guard lock(mutex_);
  return speed_;
}

uint32_t NodeDetails::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

uint32_t NodeDetails::rank() const {
  std::lock_guard lock(mutex_);
  return rank_;
}

uint64_t NodeDetails::key() const {
  // Derived from the current address at each call, so after update changes the port the key
  // changes too.
  return nodeKey(address());
}

void NodeDetails::setSimilarity(int64_t similarity) {
  std::lock_guard lock(mutex_);
  // Clamped into 0..kMaxScore; a negative similarity becomes 0.
  similarity_ = static_cast<uint32_t>(std::clamp<int64_t>(similarity, 0, kMaxScore));
  rerankLocked();
}

void NodeDetails::setScoreLocked(int64_t score) {
  score_ = static_cast<uint32_t>(std::clamp<int64_t>(score, 0, kMaxScore));
  rerankLocked();
}

void NodeDetails::setScore(int64_t score) {
  std::lock_guard lock(mutex_);
  setScoreLocked(score);
}

// Read and written under one lock, so that two tasks scoring the node at once both count.
void NodeDetails::lowerScore(int64_t by) {
  std::lock_guard lock(mutex_);
  // Widened to 64 bits so a drop below zero clamps to 0 instead of wrapping the unsigned score.
  setScoreLocked(int64_t{score_} - by);
}

void NodeDetails::raiseScore(int64_t by) {
  std::lock_guard lock(mutex_);
  setScoreLocked(int64_t{score_} + by);
}

void NodeDetails::setName(const std::string& name) {
  std::lock_guard lock(mutex_);
  name_ = name;
}

void NodeDetails::setVersion(uint16_t version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

void NodeDetails::setAddress(const InternetAddress& address) {
  std::lock_guard lock(mutex_);
  address_ = address;
}

void NodeDetails::setAnnouncedAddress(const InternetAddress& address) {
  std::lock_guard lock(mutex_);
  announced_ = address;
}

void NodeDetails::setKeyword(size_t index, const std::string& keyword) {
  std::lock_guard lock(mutex_);
  keywords_.at(index) = keyword;
}

void NodeDetails::setKeywords(const Keywords& keywords) {
  std::lock_guard lock(mutex_);
  keywords_ = keywords;
}

void NodeDetails::setSpeed(uint32_t speed) {
  std::lock_guard lock(mutex_);
  speed_ = speed;
  rerankLocked();
}

void NodeDetails::setState(uint32_t state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void NodeDetails::update(const Configuration& configuration, const InternetAddress& address,
                         const NyProtocolHeader& header, const NySpeed& speed,
                         const NyConnectionType& connectionType, const NyNodeDetails& details) {
  setName(header.name());
  setVersion(static_cast<uint16_t>(header.version()));
  setSpeed(speed.speed());
  setKeywords(details.keywords());
  // Similarity is measured against this node's own configured keywords.
  setSimilarity(mivel::similarity(configuration.keywords(), details.keywords()));
  const auto announcedPort = static_cast<uint16_t>(details.port());
  const InternetAddress seen(address.address(), announcedPort);
  const InternetAddress announced(details.address(), announcedPort);
  setAddress(seen);
  setAnnouncedAddress(announced);
  // The reject flag wins over the address comparison.
  if (connectionType.rejectFlag()) {
    setState(kRefused);
  } else {
    setState(seen == announced ? kAnnouncedSame : kAnnouncedDiffers);
  }
  setLinkedAt(nowSeconds());
}

int64_t NodeDetails::linkedAt() const {
  std::lock_guard lock(mutex_);
  return linkedAt_;
}

void NodeDetails::setLinkedAt(int64_t seconds) {
  std::lock_guard lock(mutex_);
  linkedAt_ = seconds;
}

bool NodeDetails::speedSuits(uint32_t reference) const {
  const double own = speed();
  // Inclusive range: with reference 100, an own speed from 80 to 430 suits. Doubles keep the
  // products from overflowing.
  return 0.8 * reference <= own && own <= 4.3 * reference;
}

bool NodeDetails::suitsSpeed(uint32_t x) const {
  const double own = speed();
  // The reverse test, with strict bounds: with own speed 100, x from 81 to 429 suits.
  return 0.8 * own < x && x < 4.3 * own;
}

bool NodeDetails::isSelf(const Configuration& configuration) const {
  const InternetAddress self(configuration.ownAddress(), configuration.listeningPort());
  std::lock_guard lock(mutex_);
  // This node itself when either the seen or the announced address equals its own address with its
  // listening port.
  return address_ == self || (announced_ && *announced_ == self);
}

std::string NodeDetails::toString() const {
  std::lock_guard lock(mutex_);
  return address_.toString() + " speed " + std::to_string(speed_) + " score " +
         std::to_string(score_) + " similarity " + std::to_string(similarity_);
}

void sortBestFirstRandomTies(NodeList& nodes) {
  // The sort is stable: shuffled first, ties keep a new random order at every sort.
  for (size_t i = nodes.size(); i > 1; --i) std::swap(nodes[i - 1], nodes[randomNumber() % i]);
  sortBestFirst(nodes);
}

void sortBestFirst(NodeList& nodes) {
  std::vector<std::pair<uint32_t, std::shared_ptr<NodeDetails>>> ranked;
  ranked.reserve(nodes.size());
  // Each rank is read once, under its node's lock, so the comparison sees fixed values even if
  // another task re-ranks a node during the sort.
  for (auto& node : nodes) ranked.emplace_back(node->rank(), std::move(node));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  nodes.clear();
  // The list was emptied of moved-from pointers and is rebuilt in ranked order.
  for (auto& [rank, node] : ranked) nodes.push_back(std::move(node));
}

}  // namespace mivel
