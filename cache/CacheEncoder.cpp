#include "cache/CacheEncoder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/FileNames.h"
#include "cache/Pacing.h"
#include "platform/FileError.h"
#include "platform/FileIdentity.h"
#include "platform/FileSync.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {

// Blocks hashed at a time while the file's digest is made.
constexpr size_t kHashChunkBlocks = 16;

// Blocks written between two commits: enough to make the commits cheap, few enough that the
// pages of a large file never pile up in memory.
constexpr uint32_t kBlocksPerCommit = 128;

class FileChanged : public FileError {
 public:
  explicit FileChanged(const std::string& path)
      : FileError("Encoder: the file changed while it was encoded: " + path) {}
};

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
  // Taken before the first byte is read: a file written to from then on is told by it.
  identity_ = FileIdentity::of(sourcePath_);
  Md5Hasher whole;
  blockDigests_.clear();
  std::vector<char> chunk(kHashChunkBlocks * kBlockSize);
  uint64_t size = 0;
  // Each digest is made once: the file's here, its blocks' beside it on another core; the
  // encode then reuses the blocks' digests.
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    auto blocks = std::async(std::launch::async, [&chunk, n] {
      std::vector<std::vector<uint8_t>> digests;
      Md5Hasher block;
      for (size_t at = 0; at < n; at += kBlockSize) {
        block.update(std::string_view(chunk.data() + at, std::min<size_t>(kBlockSize, n - at)));
        digests.push_back(block.finish());
      }
      return digests;
    });
    whole.update(std::string_view(chunk.data(), n));
    for (auto& digest : blocks.get()) blockDigests_.push_back(std::move(digest));
    size += n;
    if (n < chunk.size()) break;
  }
  if (in.bad()) throw FileError("cannot read " + sourcePath_);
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
    uint32_t block = 0;
    uint64_t byteCount = 0;
    for (;;) {
      source.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(kBlockSize));
      auto n = static_cast<size_t>(source.gcount());
      if (n == 0) break;
      // More blocks than were hashed: the file grew meanwhile.
      if (block >= blockDigests_.size()) throw FileChanged(sourcePath);
      byteCount += n;
      std::span<uint8_t> bytes(buffer.data(), n);
      cryptBlock(block, digest, bytes);
      writer.writeSealed(block, blockDigests_[block], bytes);
      ++block;
      if (block % kBlocksPerCommit == 0) {
        // One transaction for the whole file would keep every page of it in memory.
        db->commit();
        sqlite3_db_release_memory(db->handle());
        db->begin();
      }
      addProgress(static_cast<uint32_t>(n));
      checkStop();
      step();
      paceBlock(*this, environment_, PacedWork::kLocal, n);
    }
    if (source.bad()) throw FileError("Encoder: cannot read " + sourcePath);
    writer.finalize();
    db->commit();
    db->close();
    // The blocks carry the digests of the bytes hashed first; a file written to since would give
    // an entry that no key can name. Its identity tells, without hashing it all again.
    if (byteCount != size_ || FileIdentity::of(sourcePath) != identity_) {
      throw FileChanged(sourcePath);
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
