#include "ui/NodeList.h"

#include <cstdio>
#include <set>

#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "ui/Console.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

std::string row(const char* type, const NodeDetails& node, double rateKb, uint32_t age) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%.2f\t%.2f\t%03u:%02u", static_cast<double>(node.speed()),
                rateKb, age / 60, age % 60);
  std::string line = std::string(type) + "\t" + node.address().toString() + "\t" + numbers;
  for (const std::string& keyword : node.keywords()) line += "\t" + printableText(keyword);
  return line;
}

}  // namespace

std::vector<std::string> nodeListRows(Environment& environment, int64_t now) {
  std::vector<std::string> rows;
  std::set<uint64_t> linked;
  const std::pair<const char*, ConnectionTable*> tables[] = {
      {"UP", &environment.connectionTableA()},
      {"DOWN", &environment.connectionTableB()},
      {"UL", &environment.connectionTableC()},
      {"DL", &environment.connectionTableD()},
  };
  for (const auto& [type, table] : tables) {
    // The link's figures change under the connection task, which holds this lock meanwhile.
    auto guard = table->hold();
    for (const auto& [key, link] : table->entries()) {
      auto node = link->node();
      if (!node) continue;
      linked.insert(key);
      linked.insert(node->key());
      double rate = link->hasConnection() ? link->connection().rate() / 1024.0 : 0.0;
      rows.push_back(row(type, *node, rate, link->age(now)));
    }
  }
  NodeList known = environment.nodeTable().values();
  sortBestFirst(known);
  for (const auto& node : known) {
    if (linked.count(node->key()) == 0) rows.push_back(row("WAIT", *node, 0.0, 0));
  }
  return rows;
}

std::string ownAddressString(Environment& environment) {
  const Configuration& configuration = environment.configuration();
  NyNodeAddress converter;
  return converter.encode(
      InternetAddress(configuration.ownAddress(), configuration.listeningPort()));
}

}  // namespace mivel
