#pragma once

#include <cstdint>
#include <memory>

#include "network/NodeDetails.h"
#include "runtime/Locker.h"

namespace mivel {

class Configuration;

// Every node this node has heard of, by node key. Ranks the nodes for new links and for the
// node list file. Owned by the environment, under lock 1.
class NodeTable : public Locker<uint64_t, std::shared_ptr<NodeDetails>> {
 public:
  using Locker::Locker;

  // A key already present keeps its record, which only takes the new record's score (and its
  // time of linking when later).
  void add(const uint64_t& key, std::shared_ptr<NodeDetails> node) override;
  // The n best choices for the reference node, in a shuffled order.
  NodeList candidates(size_t n, const NodeDetails& reference);
  // Up to n records, best first: first those of suitable speed that share keywords with the
  // reference, then those of suitable speed, then any. Each pass starts from the top, so a
  // record may come more than once.
  NodeList select(size_t n, const NodeDetails& reference);
  // Scores a node met at this address, or records it when it is new.
  void noteAddress(const Configuration& configuration, const InternetAddress& address);
  void close() { clear(); }
};

// Swaps a few random pairs of entries.
void shuffleNodes(NodeList& nodes);

}  // namespace mivel
