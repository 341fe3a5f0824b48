#include "cache/DownloadList.h"

#include <vector>

#include "values/Settings.h"

namespace mivel {

void DownloadList::save(const std::string& fileName) {
  auto guard = hold();
  std::vector<DownloadRecord> records;
  for (const auto& [key, item] : map_) {
    if (item->decoded()) continue;
    records.push_back(DownloadRecord{item->hash(), item->size(), item->name()});
  }
  writeDownloadRecords(records, fileName);
}

}  // namespace mivel
