#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cache/CacheHeader.h"

namespace mivel {

class Environment;

// What the search side knows of a file from the first key found for its hash; a new cache
// entry takes its name, time stamp and served-block count from it.
struct KeyFacts {
  std::string name;
  uint32_t mtime = 0;
  uint32_t refBlock = 0;
};

// Starts the cache entry of a file that is being fetched: its block database (kept when one is
// there already) and a fresh index row with a cleared bitmap, replacing any row of the same hash
// and size. Returns the row.
CacheHeader createCacheEntry(Environment& environment, std::span<const uint8_t> hash, uint64_t size,
                             const std::string& itemName, const std::optional<KeyFacts>& facts);

}  // namespace mivel
