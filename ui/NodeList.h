#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace mivel
