/*
 * Keeps every known node under its node key and picks nodes from them. add merges a repeated key
 * into the stored record, select sorts all records best first and gathers up to n in widening
 * passes, candidates draws extra from select and shuffles before cutting, and noteAddress records
 * or scores a node met at an address. Each method works under the table's lock.
 */
#include "network/NodeTable.h"

#include <utility>

#include "network/Cluster.h"
#include "platform/Random.h"
#include "values/Configuration.h"

namespace mivel {

void NodeTable::add(const uint64_t& key, std::shared_ptr<NodeDetails> node) {
  auto guard = hold();
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(key, std::move(node));
  } else if (it->second != node) {
    // Only the score and a later linking time reach the stored record; the newcomer's other fields
    // are dropped.
    it->second->setScore(node->score());
    // A caller's record is made anew for each link: the table's one learns it was seen.
    if (node->linkedAt() > it->second->linkedAt()) it->second->setLinkedAt(node->linkedAt());
  }
}

NodeList NodeTable::select(size_t n, const NodeDetails& reference) {
  NodeList chosen;
  if (n == 0) return chosen;
  auto guard = hold();
  NodeList all = values();
  sortBestFirst(all);
  const uint32_t referenceSpeed = reference.speed();
  const NodeDetails::Keywords referenceKeywords = reference.keywords();
  // One pass over the whole list from the top; true once n records are chosen.
  auto pass = [&](const auto& wanted) {
    for (const auto& node : all) {
      if (!wanted(*node)) continue;
      chosen.push_back(node);
      if (chosen.size() >= n) return true;
    }
    return false;
  };
  auto suits = [&](const NodeDetails& node) { return node.speedSuits(referenceSpeed); };
  auto suitsAndShares = [&](const NodeDetails& node) {
    return suits(node) && similarity(referenceKeywords, node.keywords()) != 0;
  };
  // A later pass runs only when the earlier fell short and appends to the same list; with n = 3
  // and one record that suits and shares, the second pass may take that record again.
  if (!pass(suitsAndShares) && !pass(suits)) pass([](const NodeDetails&) { return true; });
  return chosen;
}

NodeList NodeTable::candidates(size_t n, const NodeDetails& reference) {
  auto guard = hold();
  // Drawing five times as many (n = 5 draws up to 25) keeps the shuffle from always handing out
  // the same top n.
  NodeList chosen = select(5 * n, reference);
  shuffleNodes(chosen);
  if (chosen.size() > n) chosen.resize(n);
  return chosen;
}

void NodeTable::noteAddress(const Configuration& configuration, const InternetAddress& address) {
  auto guard = hold();
  auto node = std::make_shared<NodeDetails>(address);
  auto it = map_.find(node->key());
  if (it == map_.end()) {
    map_.emplace(node->key(), std::move(node));
    return;
  }
  NodeDetails& known = *it->second;
  const auto ownSpeed = static_cast<uint32_t>(configuration.lineSpeed());
  // Suitable speed gains 5, faster gains 16, slower falls back to the default 128.
  if (known.speedSuits(ownSpeed)) {
    known.raiseScore(5);
  } else if (known.speed() > ownSpeed) {
    known.raiseScore(16);
  } else {
    known.setScore(NodeDetails::kDefaultScore);
  }
}

void shuffleNodes(NodeList& nodes) {
  const size_t m = nodes.size();
  if (m == 0) return;
  const size_t step = m / 7 + 1;
  // With m = 20: step = 3, so swaps ranges from 3 to 9.
  const size_t swaps = step + (randomNumber() % m) / step;
  for (size_t k = 0; k < swaps; ++k) {
    size_t i = randomNumber() % m;
    size_t j = randomNumber() % m;
    if (i != j) std::swap(nodes[i], nodes[j]);
  }
}

}  // namespace mivel
