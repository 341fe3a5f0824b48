#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/BlockBitmap.h"
#include "cache/CacheHeader.h"
#include "cache/LikePattern.h"
#include "cache/SQLite.h"
#include "runtime/Object.h"
#include "runtime/SemaphoreResource.h"

namespace mivel {

// The cache index "index.db": one row per file held in the block cache. Every operation holds
// the table's numbered lock (re-entrant) for its whole run.
class CacheHeaderTable : public Object {
 public:
  // Builds the SELECT of a name search. Words are bound parameters (see LikePattern.h): the
  // statement's parameters are parameters() from 1 on, then the limit.
  class SearchQuery : public WordSearchSql {
   public:
    SearchQuery() : WordSearchSql("SELECT * FROM cache_header_table WHERE ") {}
    // The finished statement text, ending in " LIMIT ?".
    std::string limitSql() const { return sql() + " LIMIT ?"; }
  };

  CacheHeaderTable(std::string path, SemaphoreResource& locks, uint32_t lockNumber);
  ~CacheHeaderTable() override;

  static BlockBitmap bitmapFromBlob(std::span<const uint8_t> blob) {
    return BlockBitmap::fromBlob(blob);
  }
  void lock() { locks_.lock(lockNumber_); }
  void unlock() { locks_.unlock(lockNumber_); }
  NumberedLock hold() { return NumberedLock(locks_, lockNumber_); }

  void close();
  uint32_t count();
  bool exists(std::span<const uint8_t> hash, uint64_t size);
  // Whether any row, of whatever size, has that hash: such rows share one block database.
  bool existsHash(std::span<const uint8_t> hash);
  // Adds a row; an empty name takes the name of a stored row of the same hash and size (and the
  // insert then fails on the unique index, as any second insert of the same file does).
  void insert(const CacheHeader& header);
  // Rewrites the stored row of the header's hash and size. The stored bitmap is merged into the
  // header's first, so an update never clears a block; an empty name keeps the stored one.
  // Throws NotFound when no such row exists.
  void update(CacheHeader& header);
  // Throws NotFound ("cache header") when no such row exists.
  CacheHeader find(std::span<const uint8_t> hash, uint64_t size);
  // The row, or nothing when there is none: one query where exists() and find() take two.
  std::optional<CacheHeader> lookup(std::span<const uint8_t> hash, uint64_t size);
  // A row of that hash, whatever its size.
  std::optional<CacheHeader> lookupHash(std::span<const uint8_t> hash);
  void addReferredCount(uint32_t delta, std::span<const uint8_t> hash, uint64_t size);
  // The rows with completed = 1, their bitmaps left cleared (a complete row's is full); the
  // search side turns them into this node's own keys.
  std::vector<CacheHeader> completedHeaders();
  // Whether a row of that hash is complete and checked: its block database then holds the file
  // itself, fit to be served.
  bool holdsChecked(std::span<const uint8_t> hash);
  // Every row of that hash (whatever its size: they share one block database) loses its blocks
  // and its completion, for when the blocks turned out not to be the file.
  void dropBlocks(std::span<const uint8_t> hash);
  void remove(std::span<const uint8_t> hash, uint64_t size);
  // "*" lists every row; other texts match names by words ("-word" excludes).
  std::vector<CacheHeader> search(std::string_view query, uint32_t limit);

  const std::string& path() const { return path_; }

 private:
  SQLite& db();
  CacheHeader findLocked(std::span<const uint8_t> hash, uint64_t size);
  std::optional<CacheHeader> lookupLocked(std::span<const uint8_t> hash, uint64_t size);
  static CacheHeader readRow(const SQLiteStatement& statement);
  std::vector<CacheHeader> readRows(SQLiteStatement& statement, uint32_t limit);

  std::unique_ptr<SQLite> connection_;  // null when the open failed or after close
  std::string path_;
  SemaphoreResource& locks_;
  uint32_t lockNumber_;
};

}  // namespace mivel
