/*
 * Maps a file's MD5 to a block database name and back, and defines per-block sealing: the MD5 of
 * the plain bytes, then RC4 under a key made from the block number and file digest. BlockWriter
 * inserts rows with one reused statement. ReceivedBlocks runs a pipeline of its own: add() queues
 * copies, a checker thread unseals each one, and a writer thread stores the rows that passed under
 * the file's merge lock without replacing stored numbers. BlockCursor steps through rows in block
 * order for the uploader and decoder.
 */
#include "cache/BlockStore.h"

#include <algorithm>
#include <filesystem>

#include "platform/Base64.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "protocol/RC4.h"

namespace mivel {

namespace {

// Base64 characters that file names cannot hold well, and what stands for them.
constexpr std::string_view kBase64Characters = "=/+";
// The two strings pair up by position: '=' with '_', '/' with '-', '+' with ' '.
constexpr std::string_view kFileNameCharacters = "_- ";

// Each character of `from` in the text becomes the one at the same place in `to`.
std::string translated(std::string_view text, std::string_view from, std::string_view to) {
  std::string result(text);
  for (char& c : result) {
    size_t at = from.find(c);
    if (at != std::string_view::npos) c = to[at];
  }
  return result;
}

}  // namespace

std::string sanitizeName(std::string_view base64) {
  return translated(base64, kBase64Characters, kFileNameCharacters);
}

std::string cacheFileName(ByteSpan digest) {
  return sanitizeName(base64Encode(digest)) + ".db";
}

std::optional<std::vector<uint8_t>> digestOfCacheFileName(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".db";
  // The name must be longer than ".db" and end with it, so ".db" alone is rejected.
  if (fileName.size() <= kSuffix.size() || !fileName.ends_with(kSuffix)) return std::nullopt;
  // The reverse mapping, so ' ' turns back into '+' before decoding.
  std::string base64 = translated(fileName.substr(0, fileName.size() - kSuffix.size()),
                                  kFileNameCharacters, kBase64Characters);
  std::optional<std::vector<uint8_t>> digest = base64Decode(base64);
  // Text that is not valid Base64, or that decodes to any length other than an MD5's, is not a
  // cache name.
  if (!digest || digest->size() != kMd5Length) return std::nullopt;
  return digest;
}

std::string cacheFilePath(const std::string& cacheFolder, ByteSpan digest) {
  return cacheFolder + "/" + cacheFileName(digest);
}

std::string blockKey(uint64_t block, ByteSpan fileDigest, const ProtocolKeys& keys) {
  // Block 3, for example, gets "3 " followed by the file digest as lower-case hexadecimal.
  if (block == 0) return keys.blockZeroKey;
  return std::to_string(block) + " " + toHex(fileDigest);
}

void cryptBlock(uint64_t block, ByteSpan fileDigest, std::span<uint8_t> bytes,
                const ProtocolKeys& keys) {
  // A fresh cipher for each block means every block deciphers on its own, in any order.
  RC4 cipher(blockKey(block, fileDigest, keys));
  cipher.crypt(bytes);
}

std::vector<uint8_t> sealBlock(uint64_t block, ByteSpan fileDigest, std::span<uint8_t> bytes,
                               const ProtocolKeys& keys) {
  // The hash is taken before enciphering so that the stored digest covers the plain bytes.
  std::vector<uint8_t> hash = md5(bytes);
  cryptBlock(block, fileDigest, bytes, keys);
  return hash;
}

bool unsealBlock(uint64_t block, ByteSpan fileDigest, std::span<uint8_t> bytes,
                 ByteSpan storedDigest, const ProtocolKeys& keys) {
  // The bytes are deciphered first and then hashed; they stay deciphered even when the check
  // fails.
  cryptBlock(block, fileDigest, bytes, keys);
  std::vector<uint8_t> hash = md5(bytes);
  // The four-iterator form of std::equal returns false when the lengths differ.
  return std::equal(hash.begin(), hash.end(), storedDigest.begin(), storedDigest.end());
}

bool verifyBlock(uint64_t block, ByteSpan fileDigest, ByteSpan storedDigest, ByteSpan enciphered,
                 const ProtocolKeys& keys) {
  // The check works on a copy, so the caller's enciphered bytes are left untouched.
  std::vector<uint8_t> copy(enciphered.begin(), enciphered.end());
  return unsealBlock(block, fileDigest, copy, storedDigest, keys);
}

std::unique_ptr<SQLite> openBlockDatabase(const std::string& path) {
  auto db = openStandardDatabase(path);
  // Several workers may use one file at once (an upload reading it while a download merges
  // into it); a lock held by another for a moment is waited for, not taken for a failure.
  sqlite3_busy_timeout(db->handle(), kBlockDatabaseBusyMs);
  return db;
}

void removeBlockDatabase(const std::string& path) {
  std::error_code ec;
  // The error_code overloads turn a missing file into a silent no-op instead of an exception.
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + "-journal", ec);
}

void createBlockSchema(SQLite& db) {
  // There is no IF NOT EXISTS, so calling this on a database that already has the table fails.
  db.exec("CREATE TABLE cache_block_table(no int64, hash blob, block blob)");
  // The unique index rejects a second row with the same number; store() avoids that by inserting
  // only absent numbers.
  db.exec("CREATE UNIQUE INDEX cache_block_index on cache_block_table(no)");
}

void recordFileFacts(SQLite& db, const CachedFileFacts& facts) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS cache_file_table(size int64 PRIMARY KEY, name text, mtime int)");
  auto insert =
      db.prepare("INSERT OR IGNORE INTO cache_file_table(size, name, mtime) values(?, ?, ?)");
  insert->bind(1, static_cast<int64_t>(facts.size), facts.name, facts.mtime);
  insert->step();
  insert->finalize();
}

std::optional<CachedFileFacts> readFileFacts(SQLite& db, uint64_t size) {
  std::unique_ptr<SQLiteStatement> select;
  try {
    // Preparing the statement fails when the table is missing, and that case is answered with
    // nothing.
    select = db.prepare("SELECT name, mtime FROM cache_file_table WHERE size = ?");
  } catch (const SQLiteException&) {
    // A database from before the table.
    return std::nullopt;
  }
  select->bind(1, static_cast<int64_t>(size));
  select->step();
  if (!select->hasRow()) return std::nullopt;
  // mtime is read as a 64-bit column and narrowed to the struct's 32 bits.
  CachedFileFacts facts{select->columnText(0), size, static_cast<uint32_t>(select->columnInt64(1))};
  select->finalize();
  return facts;
}

BlockWriter::BlockWriter(SQLite& db, ByteSpan fileDigest, const ProtocolKeys& keys)
    : digest_(fileDigest.begin(), fileDigest.end()),
      keys_(keys),
      insert_(db.prepare("INSERT INTO cache_block_table(no, hash, block) values(?, ?, ?)")) {}

void BlockWriter::writePlain(uint32_t no, std::span<uint8_t> bytes) {
  // The caller's buffer is left enciphered after this call.
  std::vector<uint8_t> hash = sealBlock(no, digest_, bytes, keys_);
  writeSealed(no, hash, bytes);
}

void BlockWriter::writeSealed(uint32_t no, ByteSpan hash, ByteSpan enciphered) {
  insert_->bind(1, no, hash, enciphered);
  insert_->step();
  // The statement is reset so the next row can bind to it again.
  insert_->reset();
}

ReceivedBlocks::ReceivedBlocks(SQLite& db, std::mutex& mergeLock, ByteSpan fileDigest,
                               std::function<void(uint32_t)> stored, const ProtocolKeys& keys,
                               std::optional<CachedFileFacts> facts)
    : db_(db),
      mergeLock_(mergeLock),
      digest_(fileDigest.begin(), fileDigest.end()),
      stored_(std::move(stored)),
      keys_(keys),
      facts_(std::move(facts)),
      checker_([this] { check(); }),
      writer_([this] { write(); }) {}

ReceivedBlocks::~ReceivedBlocks() {
  try {
    // Joins both threads even when the caller never called finish().
    finish();
  } catch (...) {
    // The caller's own way out is under way; finish() was its chance to hear of this.
  }
}

bool ReceivedBlocks::add(uint32_t no, ByteSpan hash, ByteSpan enciphered) {
  std::unique_lock lock(mutex_);
  // add() waits while 16 rows sit unchecked or checked; rows the writer has already taken out do
  // not count. A failure or a bad block also wakes it.
  changed_.wait(lock, [&] {
    return unchecked_.size() + checked_.size() < kQueued || failure_ || badBlock_;
  });
  if (failure_) std::rethrow_exception(failure_);
  if (badBlock_) return false;
  Row row;
  // A spare row's buffers are reused, so assign() seldom needs to allocate.
  if (!spare_.empty()) {
    row = std::move(spare_.back());
    spare_.pop_back();
  }
  // The copying happens outside the lock so that the checker and writer keep going meanwhile.
  lock.unlock();
  row.no = no;
  row.hash.assign(hash.begin(), hash.end());
  row.block.assign(enciphered.begin(), enciphered.end());
  lock.lock();
  unchecked_.push_back(std::move(row));
  lock.unlock();
  changed_.notify_all();
  return true;
}

std::optional<uint32_t> ReceivedBlocks::finish() {
  // Only the first call joins the threads; a later call just repeats the same result or exception.
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      // The flag is set under the lock so that the checker's wait predicate sees it.
      finishing_ = true;
    }
    changed_.notify_all();
    checker_.join();
    writer_.join();
  }
  if (failure_) std::rethrow_exception(failure_);
  return badBlock_;
}

void ReceivedBlocks::check() {
  for (;;) {
    Row row;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !unchecked_.empty() || finishing_ || failure_; });
      // The checker stops when the queue is drained after finish(), or on a write failure.
      // checkerDone_ then lets the writer stop once checked_ is empty.
      if (unchecked_.empty() || failure_) {
        checkerDone_ = true;
        changed_.notify_all();
        return;
      }
      row = std::move(unchecked_.front());
      unchecked_.pop_front();
    }
    // Deciphering works on a copy in plain_ so that row.block stays enciphered for storing.
    plain_.assign(row.block.begin(), row.block.end());
    const bool good = unsealBlock(row.no, digest_, plain_, row.hash, keys_);
    {
      std::lock_guard lock(mutex_);
      if (!good) {
        // Rows that already passed stay queued and are stored, while those behind the bad one are
        // dropped. If blocks 0 to 9 are queued and 5 fails, 0 to 4 go in and 6 to 9 do not.
        badBlock_ = row.no;
        unchecked_.clear();
        checkerDone_ = true;
      } else {
        checked_.push_back(std::move(row));
      }
    }
    changed_.notify_all();
    if (!good) return;
  }
}

void ReceivedBlocks::write() {
  std::vector<Row> rows;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The previous batch's rows go back to spare_ under the lock before waiting again.
      for (Row& row : rows) spare_.push_back(std::move(row));
      rows.clear();
      changed_.wait(lock, [&] { return !checked_.empty() || checkerDone_; });
      // The writer waits until checkerDone_ is set before it treats an empty queue as the end.
      if (checked_.empty()) return;
      rows.assign(std::make_move_iterator(checked_.begin()),
                  std::make_move_iterator(checked_.end()));
      checked_.clear();
    }
    // Taking the checked rows frees room, so an add() waiting for space can go on.
    changed_.notify_all();
    try {
      store(rows);
      if (stored_) {
        // The callback runs only after store() returns, for each row in queue order.
        for (const Row& row : rows) stored_(row.no);
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      // The error is recorded and both queues are emptied. Waiting add() calls rethrow it, and the
      // checker sees failure_ and exits.
      failure_ = std::current_exception();
      unchecked_.clear();
      checked_.clear();
      changed_.notify_all();
      return;
    }
  }
}

void ReceivedBlocks::store(const std::vector<Row>& rows) {
  // Writers of one file hold the same merge lock, so their transactions never interleave.
  std::lock_guard merge(mergeLock_);
  inCommittedTransaction(db_, [&] {
    // A database that holds blocks says whose they are.
    if (facts_) {
      // The facts are recorded once, on the first store, and dropped even if recording failed.
      try {
        recordFileFacts(db_, *facts_);
      } catch (const SQLiteException&) {
        // The blocks matter more than their name: they go in all the same.
      }
      facts_.reset();
    }
    // A number already in the table is skipped, so a stored block is never overwritten.
    auto insert = db_.cached(
        "INSERT INTO cache_block_table (no, hash, block) SELECT ?1, ?2, ?3 WHERE NOT EXISTS "
        "(SELECT 1 FROM cache_block_table WHERE no = ?1)");
    for (const Row& row : rows) {
      insert->bind(1, row.no, row.hash, row.block);
      insert->step();
      insert->reset();
    }
  });
}

BlockCursor BlockCursor::range(SQLite& db, uint32_t first, uint32_t count) {
  auto statement =
      db.prepare("SELECT * FROM cache_block_table WHERE no BETWEEN ? AND ? ORDER BY no");
  // Worked out in 64 bits so that a run near the top of the number range cannot wrap around.
  statement->bind(1, int64_t{first}, int64_t{first} + int64_t{count} - 1);
  return BlockCursor(std::move(statement));
}

BlockCursor BlockCursor::batch(SQLite& db, uint32_t start, uint32_t count) {
  auto statement = db.prepare(
      "SELECT no, hash, block FROM cache_block_table WHERE no >= ? AND no < ? ORDER BY no");
  // The range is half-open: start 64 with count 64 covers blocks 64 to 127.
  statement->bind(1, int64_t{start}, int64_t{start} + int64_t{count});
  return BlockCursor(std::move(statement));
}

bool BlockCursor::next() {
  // Each call steps once; hasRow() tells whether that step produced a row.
  statement_->step();
  return statement_->hasRow();
}

}  // namespace mivel
