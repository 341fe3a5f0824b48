#include "cache/CacheEncoder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/FileNames.h"
#include "platform/FileError.h"
#include "platform/FileSync.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {

// Where SQLite keeps the rollback journal of a database.
void removeDatabaseFiles(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + "-journal", ec);
}

}  // namespace

CacheEncoder::CacheEncoder(Environment& environment, std::string sourcePath,
                           std::shared_ptr<TaskResource> resource)
    : WorkerTask(std::move(resource)),
      environment_(environment),
      sourcePath_(std::move(sourcePath)) {}

std::vector<uint8_t> CacheEncoder::digest() const {
  std::lock_guard lock(digestMutex_);
  return digest_;
}

void CacheEncoder::prepareEntry() {
  std::ifstream in(sourcePath_, std::ios::binary);
  if (!in) throw FileError("cannot open " + sourcePath_);
  Md5Hasher whole, block;
  blockDigests_.clear();
  char buffer[4096];
  uint64_t size = 0;
  while (in) {
    in.read(buffer, sizeof buffer);
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    std::string_view piece(buffer, n);
    whole.update(piece);
    // The pieces are cut where a block ends, so each block has its own digest.
    while (!piece.empty()) {
      const size_t room = static_cast<size_t>(kBlockSize - size % kBlockSize);
      const size_t take = std::min(room, piece.size());
      block.update(piece.substr(0, take));
      size += take;
      piece.remove_prefix(take);
      if (size % kBlockSize == 0) blockDigests_.push_back(block.finish());
    }
  }
  if (in.bad()) throw FileError("cannot read " + sourcePath_);
  if (size % kBlockSize != 0) blockDigests_.push_back(block.finish());
  std::vector<uint8_t> digest = whole.finish();
  {
    std::lock_guard lock(digestMutex_);
    digest_ = digest;
  }
  size_ = size;
  databasePath_ = cacheFilePath(environment_.configuration().cacheFolder(), digest);
}

int32_t CacheEncoder::work() {
  prepareEntry();
  setLabel(baseName(sourcePath_));

  // Only a complete index row with its block database counts as cached; a block database alone
  // may be what an interrupted run left.
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  std::optional<CacheHeader> row = index.lookup(digest_, size_);
  if (fs::exists(databasePath_)) {
    if (row && row->isCompleted()) {
      if (holdsSourceBlocks()) {
        // Perhaps written only moments ago by a download.
        persistEntry();
        return 0;
      }
      // Blocks from a node that sent other bytes under this hash: the file itself replaces
      // them, and only then may it leave the upload folder.
      log("Encoder: the cached entry is not the file, encoded anew: " + sourcePath_);
    } else if (row) {
      // An incomplete row means a download of the same file owns that database: leave it alone
      // and try again once it is complete.
      throw Exception("Encoder: a download of this file is under way: " + sourcePath_);
    }
    // A leftover without a row, or blocks that are not the file: the file replaces them.
    removeDatabaseFiles(databasePath_);
  }
  encode(digest_, databasePath_, sourcePath_);
  persistEntry();
  return 0;
}

bool CacheEncoder::holdsSourceBlocks() const {
  try {
    auto db = openBlockDatabase(databasePath_);
    auto statement = db->prepare("SELECT no, hash FROM cache_block_table WHERE no < ? ORDER BY no");
    statement->bind(1, static_cast<int64_t>(blockDigests_.size()));
    size_t expected = 0;
    for (statement->step(); statement->hasRow(); statement->step()) {
      if (statement->columnInt64(0) != static_cast<int64_t>(expected)) return false;
      auto stored = statement->columnBlobView(1);
      const auto& own = blockDigests_[expected];
      if (!std::equal(stored.begin(), stored.end(), own.begin(), own.end())) return false;
      ++expected;
    }
    return expected == blockDigests_.size();
  } catch (const SQLiteException&) {
    return false;
  }
}

void CacheEncoder::encode(const std::vector<uint8_t>& digest, const std::string& databasePath,
                          const std::string& sourcePath) {
  if (size_ > uint64_t{kMaxBlocks} * kBlockSize) throw BitmapOverflow();
  std::ifstream source(sourcePath, std::ios::binary);
  if (!source) throw FileError("Encoder: cannot open " + sourcePath);
  try {
    std::unique_ptr<SQLite> db = openBlockDatabase(databasePath);
    setTotal(static_cast<uint32_t>(size_));
    db->begin();
    createBlockSchema(*db);
    BlockWriter writer(*db, digest);
    std::vector<uint8_t> buffer(kBlockSize);
    Md5Hasher whole;
    uint32_t block = 0;
    uint64_t byteCount = 0;
    for (;;) {
      source.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(kBlockSize));
      auto n = static_cast<size_t>(source.gcount());
      if (n == 0) break;
      byteCount += n;
      std::span<uint8_t> bytes(buffer.data(), n);
      whole.update(bytes);
      writer.writePlain(block, bytes);
      ++block;
      addProgress(static_cast<uint32_t>(n));
      checkStop();
      step();
      sleepMs(10);
    }
    if (source.bad()) throw FileError("Encoder: cannot read " + sourcePath);
    writer.finalize();
    db->commit();
    db->close();
    // A file that changed after it was hashed would give an entry that no key can name.
    if (byteCount != size_ || whole.finish() != digest) {
      throw FileError("Encoder: the file changed while it was encoded: " + sourcePath);
    }
    registerHeader(byteCount, digest, sourcePath);
  } catch (...) {
    removeDatabaseFiles(databasePath);
    throw;
  }
}

void CacheEncoder::registerHeader(uint64_t size, const std::vector<uint8_t>& digest,
                                  const std::string& path) {
  CacheHeader header;
  header.bitmap.fill(size);
  header.hash = digest;
  header.size = size;
  header.name = baseName(path);
  header.mtime = static_cast<uint32_t>(nowSeconds() - 64800);
  header.completed = 1;
  header.referred_count = 0;
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  auto guard = index.hold();
  index.remove(digest, size);
  index.insert(header);
}

void CacheEncoder::persistEntry() {
  // The databases are written without waiting for the disk, and the source is deleted once the
  // entry is complete: the entry goes to the disk first, so that a crash soon after cannot lose
  // both. A failure here keeps the source.
  syncFile(databasePath_);
  syncParentFolder(databasePath_);
  syncFile(environment_.cacheHeaderTable().path());
  entryComplete_ = true;
}

}  // namespace mivel
