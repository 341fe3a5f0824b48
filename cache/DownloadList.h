#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "cache/DownloadItem.h"
#include "platform/Hex.h"
#include "runtime/Locker.h"

namespace mivel {

// The files the user wants, keyed by the lower-case hexadecimal of their hash.
class DownloadList : public Locker<std::string, std::shared_ptr<DownloadItem>> {
 public:
  using Locker::Locker;

  // Adds or replaces the item of that hash.
  void addItem(std::shared_ptr<DownloadItem> item) {
    std::string key = item->hashText();
    add(key, std::move(item));
  }
  // The item of that hash, or null.
  std::shared_ptr<DownloadItem> find(std::span<const uint8_t> hash) {
    return findText(toHex(hash));
  }
  std::shared_ptr<DownloadItem> findText(const std::string& hashText) {
    auto guard = hold();
    auto it = map_.find(hashText);
    return it == map_.end() ? nullptr : it->second;
  }
  void close() { clear(); }

  // Writes every item whose file is not yet in the download folder to the list file, replacing
  // it whole. The list is locked only while its items are read, not while the file is written;
  // of two saves at once the file ends with the later state.
  void save(const std::string& fileName);

 private:
  std::mutex saveMutex_;
  uint64_t snapshots_ = 0;  // guarded by the list's lock
  uint64_t written_ = 0;    // the snapshot in the file; guarded by saveMutex_
};

}  // namespace mivel
