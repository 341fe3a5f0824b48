/*
 * Sorts and serializes one row of the node list. compare orders rows by order number, then by node
 * rank. toBytes writes five big-endian 32-bit fields and then each keyword as text, with no count
 * before the texts. A row with no node compares as rank 0 and writes zeros and default-constructed
 * keywords.
 */
#include "ui/UINodeDetails.h"

#include "ui/UICommand.h"

namespace mivel {

int UINodeDetails::compare(const Object& other) const {
  const auto* row = dynamic_cast<const UINodeDetails*>(&other);
  if (row == nullptr) return 0;
  if (order_ != row->order_) return order_ < row->order_ ? -1 : 1;
  const uint32_t mine = node_ ? node_->rank() : 0;
  const uint32_t theirs = row->node_ ? row->node_->rank() : 0;
  if (mine != theirs) return mine < theirs ? -1 : 1;
  return 0;
}

Bytes UINodeDetails::toBytes() const {
  Bytes out;
  appendU32be(out, order_);
  const InternetAddress address = node_ ? node_->address() : InternetAddress();
  appendU32be(out, address.address());
  appendU32be(out, address.port());
  appendU32be(out, node_ ? node_->speed() : 0);
  appendU32be(out, node_ ? node_->rank() : 0);
  const NodeDetails::Keywords keywords = node_ ? node_->keywords() : NodeDetails::Keywords{};
  for (const std::string& keyword : keywords) uibytes::appendText(out, keyword);
  return out;
}

}  // namespace mivel
