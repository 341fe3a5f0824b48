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
#include "runtime/FillAhead.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {

// Blocks read at a time, by the hashing pass and by the encode.
constexpr size_t kPieceBlocks = 16;

// Bytes read at a time for a file of that size: whole blocks, and no more of them than the file
// has. A library of small files would otherwise take a fresh megabyte or more, zeroed, for every
// file: most of the processor time its encoding takes.
size_t pieceBytesFor(uint64_t fileSize) {
  const uint64_t blocks = std::clamp<uint64_t>(blockCountOf(fileSize), 1, kPieceBlocks);
  return static_cast<size_t>(blocks * kBlockSize);
}

// Blocks written between two commits: enough to make the commits cheap, few enough that the
// pages of a large file never pile up in memory.
constexpr uint32_t kBlocksPerCommit = 128;

// Pieces read and enciphered ahead of the store: a commit's worth, so that the reading goes on
// while a commit writes.
constexpr size_t kPiecesAhead = kBlocksPerCommit / kPieceBlocks;

class FileChanged : public FileError {
 public:
  explicit FileChanged(const std::string& path)
      : FileError("Encoder: the file changed while it was encoded: " + path) {}
};

// Blocks of the source, read and enciphered together.
struct Piece {
  std::vector<uint8_t> bytes;
  size_t length = 0;
  uint32_t firstBlock = 0;

  std::span<uint8_t> block(size_t b) {
    const size_t at = b * kBlockSize;
    return {bytes.data() + at, std::min(kBlockSize, length - at)};
  }
};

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
  std::vector<uint8_t> chunks[2];
  for (auto& chunk : chunks) chunk.resize(pieceBytesFor(identity_.size));
  auto readInto = [&in](std::vector<uint8_t>& chunk) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    return static_cast<size_t>(in.gcount());
  };
  uint64_t size = 0;
  // Each digest is made once: the file's here, while another core makes its blocks' and reads
  // the next chunk; the encode then reuses the blocks' digests.
  size_t n = readInto(chunks[0]);
  for (size_t turn = 0; n > 0; ++turn) {
    const std::span<const uint8_t> read(chunks[turn % 2].data(), n);
    const bool last = n < chunks[0].size();
    std::vector<uint8_t>& next = chunks[(turn + 1) % 2];
    auto side = [&readInto, &next, read, last] {
      auto digests = md5EachPiece(read, kBlockSize);
      return std::pair(std::move(digests), last ? size_t{0} : readInto(next));
    };
    // A file read whole at once is hashed here alone: a thread would cost more than it saves.
    std::future<std::pair<std::vector<std::vector<uint8_t>>, size_t>> ahead;
    if (!last) ahead = std::async(std::launch::async, side);
    whole.update(read);
    auto [digests, following] = last ? side() : ahead.get();
    for (auto& digest : digests) blockDigests_.push_back(std::move(digest));
    size += n;
    n = following;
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
        syncBlockDatabase();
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
    removeBlockDatabase(databasePath_);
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
    // No index row names the file before it is whole and on the disk, and a run that fails or
    // is cut short leaves a file that is removed or encoded anew: a rollback journal would
    // guard nothing here.
    db->exec("PRAGMA journal_mode = OFF");
    db->begin();
    createBlockSchema(*db);
    mtime_ = static_cast<uint32_t>(nowSeconds() - 64800);
    recordFileFacts(*db, CachedFileFacts{baseName(sourcePath), size_, mtime_});
    BlockWriter writer(*db, digest);

    // The next pieces are read and enciphered on another thread while this one stores.
    const size_t pieceBytes = pieceBytesFor(size_);
    uint32_t nextBlock = 0;
    auto fill = [&](Piece& piece) {
      piece.bytes.resize(pieceBytes);
      piece.firstBlock = nextBlock;
      source.read(reinterpret_cast<char*>(piece.bytes.data()),
                  static_cast<std::streamsize>(piece.bytes.size()));
      piece.length = static_cast<size_t>(source.gcount());
      if (source.bad()) throw FileError("Encoder: cannot read " + sourcePath);
      const size_t blocks = (piece.length + kBlockSize - 1) / kBlockSize;
      // More blocks than were hashed: the file grew meanwhile.
      if (nextBlock + blocks > blockDigests_.size()) throw FileChanged(sourcePath);
      for (size_t b = 0; b < blocks; ++b) cryptBlock(nextBlock + b, digest, piece.block(b));
      nextBlock += static_cast<uint32_t>(blocks);
      return piece.length != 0;
    };
    // As many pieces as the file fills, and one for the end of it.
    const size_t slots = std::min<uint64_t>(kPiecesAhead, size_ / pieceBytes + 2);
    FillAhead<Piece> line(slots, fill);
    uint64_t byteCount = 0;
    for (;;) {
      Piece& piece = line.take();
      if (piece.length == 0) break;
      for (size_t b = 0; b * kBlockSize < piece.length; ++b) {
        const uint32_t block = piece.firstBlock + static_cast<uint32_t>(b);
        std::span<uint8_t> bytes = piece.block(b);
        writer.writeSealed(block, blockDigests_[block], bytes);
        byteCount += bytes.size();
        if ((block + 1) % kBlocksPerCommit == 0) {
          // One transaction for the whole file would keep every page of it in memory.
          db->commit();
          sqlite3_db_release_memory(db->handle());
          // The disk takes the pages while the rest is encoded, not all at the final flush.
          startWriteback(databasePath);
          db->begin();
        }
        addProgress(static_cast<uint32_t>(bytes.size()));
        checkStop();
        step();
        paceBlock(*this, environment_, PacedWork::kLocal, bytes.size());
      }
      line.giveBack(piece);
    }
    writer.finalize();
    db->commit();
    db->close();
    // The blocks carry the digests of the bytes hashed first; a file written to since would give
    // an entry that no key can name. Its identity tells, without hashing it all again.
    if (byteCount != size_ || FileIdentity::of(sourcePath) != identity_) {
      throw FileChanged(sourcePath);
    }
    // Whole on the disk before any row calls it complete.
    syncBlockDatabase();
    registerHeader(byteCount, digest, sourcePath);
  } catch (...) {
    removeBlockDatabase(databasePath);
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
  header.mtime = mtime_;
  header.completed = 1;
  header.referred_count = 0;
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  auto guard = index.hold();
  index.remove(digest, size);
  index.insert(header);
}

void CacheEncoder::syncBlockDatabase() {
  syncFile(databasePath_);
  syncParentFolder(databasePath_);
}

void CacheEncoder::persistEntry() {
  // The databases are written without waiting for the disk, and the source is deleted once the
  // entry is complete: the entry goes to the disk first, so that a crash soon after cannot lose
  // both. A failure here keeps the source.
  syncFile(environment_.cacheHeaderTable().path());
  entryComplete_ = true;
}

}  // namespace mivel
