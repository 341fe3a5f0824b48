#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace mivel {

class DownloadItem;
class Environment;

// The download item of a hash: the download list's own, or one made from the file's cache entry;
// null when neither holds it.
std::shared_ptr<DownloadItem> downloadItemFor(Environment& environment,
                                              std::span<const uint8_t> hash);
// A new download item for the file a found key of that hash names; null when no key does.
std::shared_ptr<DownloadItem> downloadItemFromKey(Environment& environment,
                                                  std::span<const uint8_t> hash);

}  // namespace mivel
