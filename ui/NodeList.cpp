#include "ui/NodeList.h"

#include <cstdio>

#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "ui/Rows.h"
#include "ui/TextFormat.h"
#include "values/Configuration.h"

namespace mivel {

std::string nodeRowText(const NodeRow& node) {
  char numbers[96];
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

}  // namespace mivel
