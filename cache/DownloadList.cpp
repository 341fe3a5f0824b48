#include "cache/DownloadList.h"

#include <vector>

#include "values/Settings.h"

namespace mivel {

void DownloadList::save(const std::string& fileName) {
  std::vector<DownloadRecord> records;
  uint64_t snapshot;
  {
    auto guard = hold();
    for (const auto& [key, item] : map_) {
      if (item->decoded()) continue;
      records.push_back(DownloadRecord{item->hash(), item->size(), item->name(), item->fromLink()});
    }
    snapshot = ++snapshots_;
  }
  // The disk is waited for without the list's lock, which transfers and listings take.
  std::lock_guard writing(saveMutex_);
  if (snapshot < written_) return;
  writeDownloadRecords(records, fileName);
  written_ = snapshot;
}

}  // namespace mivel
