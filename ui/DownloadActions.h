#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/Requests.h"

namespace mivel {

class DownloadItem;
class Environment;
class UserInterfaceTask;

// The download item of a hash: the download list's own, or one made from the file's cache entry;
// null when neither holds it.
std::shared_ptr<DownloadItem> downloadItemFor(Environment& environment,
                                              std::span<const uint8_t> hash);
// A new download item for the file a found key of that hash names; null when no key does.
std::shared_ptr<DownloadItem> downloadItemFromKey(Environment& environment,
                                                  std::span<const uint8_t> hash);
// Why the download list takes no new item (it is full), or nothing when it has room. The engine
// refuses such an add anyway; this lets a front end say so at once.
std::optional<std::string> downloadListFullText(Environment& environment);
// Deletes the item's cached data; an item of the download list leaves the list first.
void purgeDownload(UserInterfaceTask& ui, const std::shared_ptr<DownloadItem>& item);

}  // namespace mivel
