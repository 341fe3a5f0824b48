#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/InternetAddress.h"

namespace mivel {

class Environment;
struct NodeRow;

// One node row as the console prints it.
std::string nodeRowText(const NodeRow& node);

// The rows of the node list: one per link (type "UP", "DOWN", "UL" or "DL") and one per known
// node without a link ("WAIT"), with address, speed, rate (KB/s), the link's age in minutes
// and seconds, and the node's three keywords, tab-separated. Ages count from now (0: the
// current time).
std::vector<std::string> nodeListRows(Environment& environment, int64_t now = 0);

// This node's own node address string.
std::string ownAddressString(Environment& environment);

// The nodes this node may tell others of, to join the mesh through: those it has a mesh link
// with now or had one with in the last kRecentlyLinkedSeconds, best first, at most limit,
// neither this node nor one that refuses links. Reads the tables under their locks, one at a
// time; any thread. now: the current time when 0.
inline constexpr int64_t kRecentlyLinkedSeconds = 3600;
inline constexpr size_t kSharedNodesLimit = 200;
std::vector<InternetAddress> sharedNodes(Environment& environment, int64_t now = 0,
                                         size_t limit = kSharedNodesLimit);
// The text of a node list of those nodes: one node address string a line.
std::string nodeListText(const std::vector<InternetAddress>& nodes);

}  // namespace mivel
