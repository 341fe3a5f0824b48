#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cache/BlockBitmap.h"
#include "cache/SQLite.h"
#include "protocol/ProtocolKeyStore.h"

// The per-file block databases of the cache: one SQLite file per cached file, one row per
// 64 KiB block, each block enciphered on its own and carrying the MD5 of its plain bytes. The
// encoder, uploader, downloader and decoder all go through these helpers, so the file naming,
// the statements and the block cipher exist once.
namespace mivel {

using ByteSpan = std::span<const uint8_t>;

// Base64 of the digest with "=" -> "_", "/" -> "-", "+" -> " ", then ".db".
std::string cacheFileName(ByteSpan digest);
// The file-name-safe form of a Base64 text (without ".db").
std::string sanitizeName(std::string_view base64);
// The digest a block database's file name stands for, or nothing when the name is not one
// that cacheFileName gives.
std::optional<std::vector<uint8_t>> digestOfCacheFileName(std::string_view fileName);
// The cache folder, "/", cacheFileName. Two files with the same digest share one database.
std::string cacheFilePath(const std::string& cacheFolder, ByteSpan digest);

// The RC4 key text of block n: the fixed block-zero key for block 0, else "%d %s" of the block
// number and the lower-case hexadecimal digest of the whole file.
std::string blockKey(uint64_t block, ByteSpan fileDigest, const ProtocolKeys& keys = protocolKeys());

// Enciphers or deciphers (the same operation) one block in place, keyed afresh.
void cryptBlock(uint64_t block, ByteSpan fileDigest, std::span<uint8_t> bytes,
                const ProtocolKeys& keys = protocolKeys());
// MD5 of the plain bytes, then enciphers them in place: what a stored row holds.
std::vector<uint8_t> sealBlock(uint64_t block, ByteSpan fileDigest, std::span<uint8_t> bytes,
                               const ProtocolKeys& keys = protocolKeys());
// Deciphers in place; true when the plain bytes' MD5 equals the stored digest.
bool unsealBlock(uint64_t block, ByteSpan fileDigest, std::span<uint8_t> bytes,
                 ByteSpan storedDigest, const ProtocolKeys& keys = protocolKeys());
// Whether stored (enciphered) bytes are the block they claim to be; the bytes are not changed.
bool verifyBlock(uint64_t block, ByteSpan fileDigest, ByteSpan storedDigest, ByteSpan enciphered,
                 const ProtocolKeys& keys = protocolKeys());

// How long a block database waits for another connection's lock before it reports busy.
inline constexpr int kBlockDatabaseBusyMs = 5000;

// Opens (creating when absent) a block database with the usual settings.
std::unique_ptr<SQLite> openBlockDatabase(const std::string& path);
// "cache_block_table" and its unique index on the block number.
void createBlockSchema(SQLite& db);
// Deletes a block database with the rollback journal SQLite may have left beside it, which would
// otherwise be played into the next database of that name. Missing files are no failure.
void removeBlockDatabase(const std::string& path);

// What a block database says of the file it holds, so that a cache index made anew from the
// cache folder can name the file. Kept in "cache_file_table", one row per file size: two files
// of one digest share a database. Databases made before the table existed have none.
struct CachedFileFacts {
  std::string name;
  uint64_t size = 0;
  uint32_t mtime = 0;
};
// Records the facts (making the table when it is missing); facts recorded before for the same
// size stay. Call it inside the transaction that writes blocks.
void recordFileFacts(SQLite& db, const CachedFileFacts& facts);
// The facts recorded for a file of that size, or nothing.
std::optional<CachedFileFacts> readFileFacts(SQLite& db, uint64_t size);

// Adds rows to "cache_block_table" with one prepared statement (bind, step, reset per row).
class BlockWriter {
 public:
  BlockWriter(SQLite& db, ByteSpan fileDigest, const ProtocolKeys& keys = protocolKeys());
  // Hashes and enciphers the plain bytes in place, then stores them as block no.
  void writePlain(uint32_t no, std::span<uint8_t> bytes);
  // Stores a row as it is.
  void writeSealed(uint32_t no, ByteSpan hash, ByteSpan enciphered);
  void finalize() { insert_->finalize(); }

 private:
  std::vector<uint8_t> digest_;
  ProtocolKeys keys_;
  std::unique_ptr<SQLiteStatement> insert_;
};

// Blocks received from the network, checked and written on threads of their own so that the
// next block is read off the link meanwhile: one deciphers each block and compares its MD5
// with the digest it came with, the other stores the blocks that passed. The first block that
// fails ends the intake, and neither it nor any block after it is stored. What has passed goes
// in as one transaction under the file's merge lock, so several downloads of one file take
// turns; a block whose number is already stored is dropped, never replaced.
class ReceivedBlocks {
 public:
  // Blocks that may wait to be checked or stored before add() waits too: few, since a run's
  // end waits until all of them are stored.
  static constexpr size_t kQueued = 16;

  // `stored` runs on the writing thread for every block once it is in the database, in order.
  // The facts, when given, are recorded with the first blocks stored.
  ReceivedBlocks(SQLite& db, std::mutex& mergeLock, ByteSpan fileDigest,
                 std::function<void(uint32_t no)> stored = {},
                 const ProtocolKeys& keys = protocolKeys(),
                 std::optional<CachedFileFacts> facts = std::nullopt);
  // Finishes first; a failure then is lost, so callers finish() on their way out.
  ~ReceivedBlocks();
  ReceivedBlocks(const ReceivedBlocks&) = delete;
  ReceivedBlocks& operator=(const ReceivedBlocks&) = delete;

  // Queues a copy of the row; false once a block has failed its check, and then nothing more is
  // taken. Rethrows a failure of the writing.
  bool add(uint32_t no, ByteSpan hash, ByteSpan enciphered);
  // Checks and stores everything queued and ends the threads. Gives the number of the block
  // that failed its check, if one did; rethrows a failure of the writing.
  std::optional<uint32_t> finish();

 private:
  struct Row {
    uint32_t no = 0;
    std::vector<uint8_t> hash;
    std::vector<uint8_t> block;
  };
  void check();
  void write();
  void store(const std::vector<Row>& rows);

  SQLite& db_;
  std::mutex& mergeLock_;
  std::vector<uint8_t> digest_;
  std::function<void(uint32_t)> stored_;
  ProtocolKeys keys_;
  // Until the first store; used on the writing thread only.
  std::optional<CachedFileFacts> facts_;
  // The checker's buffer for the plain bytes.
  std::vector<uint8_t> plain_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Row> unchecked_;
  std::deque<Row> checked_;
  // Rows given back by the writer, so that their buffers are used again.
  std::vector<Row> spare_;
  bool finishing_ = false;
  bool checkerDone_ = false;
  std::optional<uint32_t> badBlock_;
  std::exception_ptr failure_;
  std::thread checker_;
  std::thread writer_;
};

// Rows of the block table in ascending block number. The views stay valid until next().
class BlockCursor {
 public:
  // The blocks first .. first + count - 1 (count 0: none), as the uploader serves them.
  static BlockCursor range(SQLite& db, uint32_t first, uint32_t count);
  // The blocks start .. start + count - 1, as the decoder reads them (64 at a time).
  static BlockCursor batch(SQLite& db, uint32_t start, uint32_t count = kDecodeBatch);

  static constexpr uint32_t kDecodeBatch = 64;

  // Steps to the next row; false when none is left.
  bool next();
  uint32_t no() const { return static_cast<uint32_t>(statement_->columnInt64(0)); }
  ByteSpan hash() const { return statement_->columnBlobView(1); }
  ByteSpan block() const { return statement_->columnBlobView(2); }
  void finalize() { statement_->finalize(); }

 private:
  explicit BlockCursor(std::unique_ptr<SQLiteStatement> statement)
      : statement_(std::move(statement)) {}
  std::unique_ptr<SQLiteStatement> statement_;
};

}  // namespace mivel
