#pragma once

#include <cstdint>
#include <memory>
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
  // it whole. The list stays locked while it is written, so that of two saves the later one
  // always holds the later state.
  void save(const std::string& fileName);
};

}  // namespace mivel
