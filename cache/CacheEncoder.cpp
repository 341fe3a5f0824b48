#include "cache/CacheEncoder.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/FileNames.h"
#include "platform/FileError.h"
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
  uint64_t size = 0;
  std::vector<uint8_t> digest = md5OfFile(sourcePath_, &size);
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
  std::optional<CacheHeader> row;
  if (index.exists(digest_, size_)) row = index.find(digest_, size_);
  bool databaseExists = fs::exists(databasePath_);
  if (row && row->isCompleted() && databaseExists) {
    entryComplete_ = true;
    return 0;
  }
  if (databaseExists) {
    // An incomplete row means a download of the same file owns that database: leave it alone and
    // try again once it is complete. Without a row the database is a leftover.
    if (row) throw Exception("Encoder: a download of this file is under way: " + sourcePath_);
    removeDatabaseFiles(databasePath_);
  }
  encode(digest_, databasePath_, sourcePath_);
  return 0;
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
  entryComplete_ = true;
}

}  // namespace mivel
