/*
 * Gathers the status group's figures in one pass: the summed rate of uploader and downloader
 * tasks, the counts of the node, download, key and four connection tables, the cache folder's disk
 * space and this node's address. The StatusSummary methods only format what statusSummary stored.
 */
#include "ui/StatusSummary.h"

#include <filesystem>

#include "cache/DownloadList.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "runtime/Environment.h"
#include "search/KeyTable.h"
#include "ui/NodeList.h"
#include "ui/Rows.h"
#include "ui/TextFormat.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

// Addresses that no node outside this host or network can reach.
bool isLocalAddress(uint32_t address) {
  const uint32_t first = address >> 24;
  const uint32_t second = (address >> 16) & 0xFF;
  return address == 0 || first == 127 || first == 10 || (first == 172 && (second & 0xF0) == 16) ||
         (first == 192 && second == 168) || (first == 169 && second == 254);
}

}  // namespace

std::string StatusSummary::speedText() const {
  // rate is in bytes per second and rateText divides by 1024: 12800 gives "12.50 KB/S".
  return rateText(static_cast<double>(rate)) + " KB/S";
}

std::string StatusSummary::selfText() const {
  // Only nodes of this host or network could reach a local address.
  return localAddressOnly ? "ER: ローカルアドレス" : self;
}

StatusSummary statusSummary(Environment& env) {
  StatusSummary status;
  for (const TaskRow& task : taskRows(env)) {
    if (task.type == "Uploader" || task.type == "Downloader") status.rate += task.rate;
  }
  status.nodes = env.nodeTable().count();
  status.downloads = env.downloadList().count();
  status.keys = env.keyTable().length();
  status.upstream = env.connectionTableA().count();
  status.downstream = env.connectionTableB().count();
  status.transfersIn = env.connectionTableC().count();
  status.transfersOut = env.connectionTableD().count();
  const Configuration& configuration = env.configuration();
  std::error_code ec;
  const auto space = std::filesystem::space(configuration.cacheFolder(), ec);
  if (!ec) {
    // Used space is capacity less free, while available, which can be below free, is kept apart;
    // when space cannot be read, cacheSpace stays empty.
    status.cacheSpace =
        StatusSummary::Space{space.available, space.capacity - space.free, space.capacity};
  }
  status.nodeReferenceFile = configuration.nodeReferenceFile();
  status.self = ownAddressString(env);
  status.localAddressOnly = isLocalAddress(configuration.ownAddress());
  return status;
}

}  // namespace mivel
