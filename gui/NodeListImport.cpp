#include "gui/NodeListImport.h"

#include <QUrl>
#include <filesystem>
#include <memory>

#include "network/NodeTable.h"
#include "protocol/NyNodeAddress.h"
#include "values/Configuration.h"

namespace mivel {

std::string nodeListPath(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) throw Exception("no node list given");
  const QUrl url(trimmed);
  // A single letter before ":" would be a drive of another system, not a scheme.
  if (url.isValid() && url.scheme().size() > 1) {
    if (!url.isLocalFile()) throw Exception("only files can be read: " + trimmed.toStdString());
    return url.toLocalFile().toStdString();
  }
  return trimmed.toStdString();
}

size_t importNodeList(NodeTable& table, const Configuration& configuration,
                      const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw Exception("no such file: " + path);
  const InternetAddress self(configuration.ownAddress(), configuration.listeningPort());
  size_t added = 0;
  auto guard = table.hold();
  for (const InternetAddress& address : loadNodeAddresses(path)) {
    auto node = std::make_shared<NodeDetails>(address);
    if (address == self || table.contains(node->key())) continue;
    table.add(node->key(), node);
    ++added;
  }
  return added;
}

}  // namespace mivel
