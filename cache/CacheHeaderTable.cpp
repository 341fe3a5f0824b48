/*
 * Keeps the cache index in an SQLite table that is unique on hash and size, one row per cached
 * file with its name, time stamp, served count, block bitmap and completion code. Each public
 * method takes the table's numbered lock for its whole run, then prepares, binds and steps one
 * statement, or for insert and update a short sequence inside inCommittedTransaction. The private
 * *Locked lookups expect that lock to be held already, so insert and update can read the stored
 * row under the same hold. readRow turns result rows back into CacheHeader objects by column
 * position.
 */
#include "cache/CacheHeaderTable.h"

#include <limits>

#include "cache/LikePattern.h"
#include "runtime/Locker.h"

namespace mivel {

namespace {
// Pages of the index kept in memory. Every row stores its bitmap whole, 16 KiB spread over
// overflow pages of their own, so a large page cache would end up holding about 20 KiB for each
// file of the library; the rows' first pages and the hash index of a 10,000-file library fit in
// this, and a page read again comes from the system's file cache.
constexpr int32_t kIndexCachePages = 1000;
}  // namespace

CacheHeaderTable::CacheHeaderTable(std::string path, SemaphoreResource& locks, uint32_t lockNumber)
    : path_(std::move(path)), locks_(locks), lockNumber_(lockNumber) {
  // The lock covers the open and the table creation, so no other operation on this table sees a
  // half-made index.
  auto guard = hold();
  try {
    // A failed open leaves connection_ null; db() then throws on every later call instead of this
    // constructor throwing.
    connection_ = std::make_unique<SQLite>(path_, kIndexCachePages, "OFF", "MEMORY");
  } catch (const SQLiteException&) {
    // Later operations report the failure.
    return;
  }
  // Each on its own: an existing table is the normal case and must not keep the index from
  // being made.
  for (const char* sql :
       {"CREATE TABLE cache_header_table(hash blob, size int64, name text, mtime int, "
        "referred_count int, bitmap blob, completed int)",
        "CREATE UNIQUE INDEX cache_header_index on cache_header_table(hash, size)"}) {
    // A failure here, usually because the table or index already exists, is swallowed so that the
    // next statement still runs.
    try {
      connection_->exec(sql);
    } catch (const SQLiteException&) {
    }
  }
}

CacheHeaderTable::~CacheHeaderTable() = default;

SQLite& CacheHeaderTable::db() {
  // Every query goes through here, so after close() or a failed open each operation throws rather
  // than touching a null connection.
  if (!connection_) throw SQLiteException("cache index is not open: " + path_, SQLITE_MISUSE);
  return *connection_;
}

void CacheHeaderTable::close() {
  auto guard = hold();
  if (connection_) connection_->close();
  // Reset after closing, so a second close() does nothing and later calls fail in db().
  connection_.reset();
}

uint32_t CacheHeaderTable::count() {
  auto guard = hold();
  auto statement = db().prepare("SELECT count(*) FROM cache_header_table");
  statement->step();
  // count(*) always yields one row; the hasRow check only guards the read.
  return statement->hasRow() ? static_cast<uint32_t>(statement->columnInt64(0)) : 0;
}

bool CacheHeaderTable::exists(std::span<const uint8_t> hash, uint64_t size) {
  auto guard = hold();
  auto statement = db().prepare("SELECT count(*) FROM cache_header_table WHERE hash=? AND size=?");
  // bind fills parameters in order from the given index, so hash goes to 1 and size to 2.
  statement->bind(1, hash, size);
  statement->step();
  return statement->hasRow() && statement->columnInt64(0) != 0;
}

bool CacheHeaderTable::existsHash(std::span<const uint8_t> hash) {
  auto guard = hold();
  auto statement = db().prepare("SELECT count(*) FROM cache_header_table WHERE hash=?");
  statement->bind(1, hash);
  statement->step();
  return statement->hasRow() && statement->columnInt64(0) != 0;
}

void CacheHeaderTable::insert(const CacheHeader& header) {
  auto guard = hold();
  // The fallback lookup and the insert run inside one inCommittedTransaction call.
  inCommittedTransaction(db(), [&] {
    std::string name = header.name;
    if (name.empty()) {
      // The stored row's name is used only when the caller gave none.
      if (auto stored = lookupLocked(header.hash, header.size)) name = stored->name;
    }
    auto statement = db().prepare(
        "INSERT INTO cache_header_table(hash, size, name, mtime, referred_count, bitmap, "
        "completed) values(?,?,?,?,?,?,?)");
    statement->bind(1, header.hash, header.size, name, header.mtime, header.referred_count,
                    header.bitmap.blob(), header.completed);
    statement->step();
  });
}

void CacheHeaderTable::update(CacheHeader& header) {
  auto guard = hold();
  inCommittedTransaction(db(), [&] {
    // findLocked throws NotFound when no row matches, so updating a missing file writes nothing.
    CacheHeader stored = findLocked(header.hash, header.size);
    if (header.name.empty()) header.name = stored.name;
    // The header passed in is changed in place and the caller sees the merged result. Example:
    // stored blocks 0 and 1, header holds block 2: the row is written with blocks 0, 1 and 2.
    header.bitmap.merge(stored.bitmap);
    auto statement = db().prepare(
        "UPDATE cache_header_table SET name = ?, mtime = ?, referred_count = ?, bitmap = ?, "
        "completed = ? WHERE hash = ? and size = ?");
    statement->bind(1, header.name, header.mtime, header.referred_count, header.bitmap.blob(),
                    header.completed, header.hash, header.size);
    statement->step();
  });
}

CacheHeader CacheHeaderTable::find(std::span<const uint8_t> hash, uint64_t size) {
  auto guard = hold();
  // The lock is re-entrant, so the *Locked helpers can also run under a hold that insert or update
  // already took.
  return findLocked(hash, size);
}

std::optional<CacheHeader> CacheHeaderTable::lookup(std::span<const uint8_t> hash, uint64_t size) {
  auto guard = hold();
  return lookupLocked(hash, size);
}

std::optional<CacheHeader> CacheHeaderTable::lookupHash(std::span<const uint8_t> hash) {
  auto guard = hold();
  // With rows of several sizes and no ORDER BY, whichever row SQLite returns first is the one
  // given.
  auto statement = db().prepare("SELECT * FROM cache_header_table WHERE hash=? LIMIT 1");
  statement->bind(1, hash);
  statement->step();
  if (!statement->hasRow()) return std::nullopt;
  return readRow(*statement);
}

CacheHeader CacheHeaderTable::findLocked(std::span<const uint8_t> hash, uint64_t size) {
  std::optional<CacheHeader> row = lookupLocked(hash, size);
  // Separates "no row" from a row whose fields are all empty, which lookupLocked's nullopt cannot
  // be mistaken for.
  if (!row) throw NotFound("cache header");
  return std::move(*row);
}

std::optional<CacheHeader> CacheHeaderTable::lookupLocked(std::span<const uint8_t> hash,
                                                          uint64_t size) {
  auto statement = db().prepare("SELECT * FROM cache_header_table WHERE hash=? AND size=?");
  statement->bind(1, hash, size);
  statement->step();
  if (!statement->hasRow()) return std::nullopt;
  return readRow(*statement);
}

void CacheHeaderTable::addReferredCount(uint32_t delta, std::span<const uint8_t> hash,
                                        uint64_t size) {
  auto guard = hold();
  // The addition happens in SQL, so no read-modify-write race is possible; no matching row means
  // nothing changes and nothing is reported.
  auto statement = db().prepare(
      "UPDATE cache_header_table SET referred_count = referred_count + ? WHERE hash=? AND size=?");
  statement->bind(1, delta, hash, size);
  statement->step();
}

std::vector<CacheHeader> CacheHeaderTable::completedHeaders() {
  auto guard = hold();
  // The bitmap's place is left null: SQLite then never reads the pages that hold it.
  auto statement = db().prepare(
      "SELECT hash, size, name, mtime, referred_count, NULL, completed FROM cache_header_table "
      "WHERE completed=1");
  // No real cap: every completed row is returned.
  return readRows(*statement, std::numeric_limits<uint32_t>::max());
}

bool CacheHeaderTable::holdsChecked(std::span<const uint8_t> hash) {
  auto guard = hold();
  auto statement =
      db().prepare("SELECT count(*) FROM cache_header_table WHERE hash=? AND completed=?");
  // Only kComplete counts; kUnchecked rows hold every block but have not been checked against the
  // hash.
  statement->bind(1, hash, CacheHeader::kComplete);
  statement->step();
  return statement->hasRow() && statement->columnInt64(0) != 0;
}

void CacheHeaderTable::dropBlocks(std::span<const uint8_t> hash) {
  auto guard = hold();
  const BlockBitmap none;
  // Matches on hash alone, so every size sharing that block database is reset; no matching row
  // means nothing changes.
  auto statement =
      db().prepare("UPDATE cache_header_table SET bitmap = ?, completed = 0 WHERE hash = ?");
  statement->bind(1, none.bytes(), hash);
  statement->step();
}

void CacheHeaderTable::remove(std::span<const uint8_t> hash, uint64_t size) {
  auto guard = hold();
  // Deleting a row that does not exist is not reported.
  auto statement = db().prepare("DELETE FROM cache_header_table WHERE hash=? AND size=?");
  statement->bind(1, hash, size);
  statement->step();
}

std::vector<CacheHeader> CacheHeaderTable::search(std::string_view query, uint32_t limit) {
  auto guard = hold();
  std::unique_ptr<SQLiteStatement> statement;
  // Only the exact text "*" lists everything; the limit is still applied.
  if (query == "*") {
    statement = db().prepare("SELECT * FROM cache_header_table LIMIT ?");
    statement->bind(1, limit);
  } else {
    SearchQuery builder;
    for (std::string_view word : searchWords(query)) {
      // A word starting with '-' excludes names containing the rest of the word.
      if (word.front() == '-') {
        builder.addNotWord(word.substr(1));
      } else {
        builder.addWord(word);
      }
    }
    statement = db().prepare(builder.limitSql());
    // The patterns take parameters 1 to n and the limit takes n+1. Example: "foo -bar" binds two
    // patterns at 1 and 2 and the limit at 3.
    int index = 1;
    for (const std::string& pattern : builder.parameters()) statement->bind(index++, pattern);
    statement->bind(index, limit);
  }
  std::vector<CacheHeader> headers = readRows(*statement, limit);
  // Finalized here, before the statement object is destroyed, once every wanted row has been read.
  statement->finalize();
  return headers;
}

CacheHeader CacheHeaderTable::readRow(const SQLiteStatement& statement) {
  CacheHeader header;
  // Positions follow the CREATE TABLE order, which SELECT * keeps; completedHeaders puts NULL at
  // position 5 to stay aligned.
  header.hash = statement.columnBlob(0);
  header.size = static_cast<uint64_t>(statement.columnInt64(1));
  header.name = statement.columnText(2);
  header.mtime = static_cast<uint32_t>(statement.columnInt(3));
  header.referred_count = static_cast<uint32_t>(statement.columnInt(4));
  header.bitmap = BlockBitmap::fromBlob(statement.columnBlobView(5));
  header.completed = static_cast<uint8_t>(statement.columnInt(6));
  return header;
}

std::vector<CacheHeader> CacheHeaderTable::readRows(SQLiteStatement& statement, uint32_t limit) {
  std::vector<CacheHeader> headers;
  // A zero limit returns nothing without stepping the statement even once.
  if (limit == 0) return headers;
  statement.step();
  while (statement.hasRow()) {
    headers.push_back(readRow(statement));
    // Stops before stepping again, so no row past the limit is fetched. Example: with limit 2, two
    // rows are read and the statement is stepped twice.
    if (headers.size() >= limit) break;
    statement.step();
  }
  return headers;
}

}  // namespace mivel
