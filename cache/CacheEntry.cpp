/*
 * Opens the hash's block database in the cache folder and sets up its schema, then records a fresh
 * index row for the entry, using the key's facts when given, else the item name.
 */
#include "cache/CacheEntry.h"

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace mivel {

CacheHeader createCacheEntry(Environment& environment, std::span<const uint8_t> hash, uint64_t size,
                             const std::string& itemName, const std::optional<KeyFacts>& facts) {
  {
    auto db = openBlockDatabase(cacheFilePath(environment.configuration().cacheFolder(), hash));
    db->begin();
    try {
      createBlockSchema(*db);
    } catch (const SQLiteException&) {
      // A database left without an index row keeps its blocks; they are checked when read.
    }
    // Committed even when the schema step threw, so an existing database stays as it was.
    db->commit();
    db->close();
  }
  CacheHeader header;
  header.hash.assign(hash.begin(), hash.end());
  header.size = size;
  if (facts) {
    header.name = facts->name;
    header.mtime = facts->mtime;
    header.referred_count = facts->refBlock;
  } else {
    header.name = itemName;
  }
  CacheHeaderTable& index = environment.cacheHeaderTable();
  auto guard = index.hold();
  // Remove, then insert, under the index's hold: any older row of this hash and size is replaced.
  index.remove(hash, size);
  index.insert(header);
  return header;
}

}  // namespace mivel
