/*
 * Formats node rows for the console and chooses the node addresses this node passes on to others.
 * sharedNodes collects nodes from the links in connection tables A and B and from the node table,
 * ranks them, and drops refused, self and repeated nodes; nodeListText then writes those addresses
 * as one node address string per line.
 */
#include "ui/NodeList.h"

#include <cstdio>
#include <set>

#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "platform/Clock.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "ui/Rows.h"
#include "ui/TextFormat.h"
#include "values/Configuration.h"

namespace mivel {

std::string nodeRowText(const NodeRow& node) {
  char numbers[96];
  // Speed is printed with two decimals, followed by the rate and link age texts.
  std::snprintf(numbers, sizeof numbers, "%.2f\t%s\t%s", static_cast<double>(node.speed),
                rateText(node.rate).c_str(), linkAgeText(node.age).c_str());
  std::string line = node.type + "\t" + node.address.toString() + "\t" + numbers;
  for (const std::string& keyword : node.keywords) line += "\t" + printableText(keyword);
  return line;
}

std::vector<std::string> nodeListRows(Environment& environment, int64_t now) {
  std::vector<std::string> lines;
  for (const NodeRow& row : nodeRows(environment, now)) lines.push_back(nodeRowText(row));
  return lines;
}

std::string ownAddressString(Environment& environment) {
  const Configuration& configuration = environment.configuration();
  NyNodeAddress converter;
  return converter.encode(
      InternetAddress(configuration.ownAddress(), configuration.listeningPort()));
}

std::vector<InternetAddress> sharedNodes(Environment& environment, int64_t now, size_t limit) {
  if (now == 0) now = nowSeconds();
  NodeList chosen;
  for (ConnectionTable* table :
       {&environment.connectionTableA(), &environment.connectionTableB()}) {
    // Each table is held only while its own links are read, and its guard is released before the
    // next table is taken.
    auto guard = table->hold();
    for (const auto& [key, link] : table->entries()) {
      if (auto node = link->node()) chosen.push_back(node);
    }
  }
  for (const auto& node : environment.nodeTable().values()) {
    const int64_t linked = node->linkedAt();
    // A node linked at 1000 is still included at now 4600 (3600 seconds, exactly the bound) and
    // left out at 4601; linkedAt 0 means never linked.
    if (linked != 0 && now - linked <= kRecentlyLinkedSeconds) chosen.push_back(node);
  }
  sortBestFirst(chosen);
  const Configuration& configuration = environment.configuration();
  std::vector<InternetAddress> addresses;
  std::set<uint64_t> taken;
  for (const auto& node : chosen) {
    // The limit counts addresses kept, not nodes looked at, so refused, self and repeated nodes do
    // not use it up.
    if (addresses.size() >= limit) break;
    if (node->isRefused() || node->isSelf(configuration)) continue;
    // A node both linked now and in the node table appears twice in chosen; the set of keys keeps
    // only its first, best-ranked place.
    if (taken.insert(node->key()).second) addresses.push_back(node->address());
  }
  return addresses;
}

std::string nodeListText(const std::vector<InternetAddress>& nodes) {
  NyNodeAddress converter;
  std::string text;
  for (const InternetAddress& address : nodes) text += converter.encode(address) + "\n";
  return text;
}

}  // namespace mivel
