#pragma once

#include <cstdint>
#include <memory>

#include "network/NodeDetails.h"
#include "protocol/WireBytes.h"
#include "runtime/Object.h"

namespace mivel {

// One row of the node list: an order number and the node's record.
class UINodeDetails : public Object {
 public:
  UINodeDetails(uint32_t order, std::shared_ptr<NodeDetails> node)
      : order_(order), node_(std::move(node)) {}

  uint32_t order() const { return order_; }
  void setOrder(uint32_t order) { order_ = order; }
  const std::shared_ptr<NodeDetails>& node() const { return node_; }

  // By order number, then by the nodes' rank, both ascending: negative, zero or positive.
  // Any object that is not a node row compares as equal.
  int compare(const Object& other) const;
  // The order number, the node's IPv4 address, port, speed and rank, then its three
  // keywords as texts.
  Bytes toBytes() const;

 private:
  uint32_t order_;
  std::shared_ptr<NodeDetails> node_;
};

}  // namespace mivel
