/*
 * Helpers a front end uses to turn a hash into a download item, to check for room in the download
 * list, and to purge an item. An item is taken from the download list first, then from the cache
 * index, then from the key table. Purging goes through the user-interface task's requests to the
 * control task.
 */
#include "ui/DownloadActions.h"

#include <vector>

#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "platform/Hex.h"
#include "runtime/Environment.h"
#include "search/KeyTable.h"
#include "ui/UserInterfaceTask.h"
#include "values/Settings.h"

namespace mivel {

std::shared_ptr<DownloadItem> downloadItemFor(Environment& env, std::span<const uint8_t> hash) {
  // The list's own item is returned as it is, not a copy.
  if (auto item = env.downloadList().find(hash)) return item;
  if (auto header = env.cacheHeaderTable().lookupHash(hash)) {
    return std::make_shared<DownloadItem>(std::vector<uint8_t>(hash.begin(), hash.end()),
                                          header->size, header->name);
  }
  return nullptr;
}

std::shared_ptr<DownloadItem> downloadItemFromKey(Environment& env, std::span<const uint8_t> hash) {
  KeyList keys = env.keyTable().searchHash(hash, 0xFFFFFFFF);
  if (keys.empty()) return nullptr;
  // The size and name come from the first key found.
  const auto& key = keys.front();
  return std::make_shared<DownloadItem>(std::vector<uint8_t>(hash.begin(), hash.end()),
                                        key->size(), key->name());
}

std::optional<std::string> downloadListFullText(Environment& env) {
  // The list counts as full once its count reaches kMaxDownloadListItems.
  if (env.downloadList().count() < kMaxDownloadListItems) return std::nullopt;
  return "the download list holds " + std::to_string(kMaxDownloadListItems) +
         " downloads already: remove some first";
}

void purgeDownload(UserInterfaceTask& ui, const std::shared_ptr<DownloadItem>& item) {
  // A listed item is removed from the list first; the request to remove its data is sent in every
  // case.
  if (ui.environment().downloadList().find(item->hash())) ui.removeDownload(item);
  ui.removeDownloadWithData(item);
}

}  // namespace mivel
