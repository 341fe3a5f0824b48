#include "cache/IndexRecovery.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "platform/StateFile.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {

// What a damaged index still tells of an entry.
struct Remembered {
  uint64_t size = 0;
  std::string name;
  uint32_t mtime = 0;
  uint32_t referred = 0;
};

// Rows of the damaged index that can still be read, by hash in hexadecimal (GCC 12 misreads a
// map of byte vectors at -O3); reading stops at the first failure.
std::map<std::string, Remembered> readableRows(const std::string& path) {
  std::map<std::string, Remembered> rows;
  try {
    auto db = openStandardDatabase(path);
    auto statement =
        db->prepare("SELECT hash, size, name, mtime, referred_count FROM cache_header_table");
    for (statement->step(); statement->hasRow(); statement->step()) {
      rows[toHex(statement->columnBlob(0))] =
          Remembered{static_cast<uint64_t>(statement->columnInt64(1)), statement->columnText(2),
                     static_cast<uint32_t>(statement->columnInt(3)),
                     static_cast<uint32_t>(statement->columnInt(4))};
    }
  } catch (const SQLiteException&) {
  }
  return rows;
}

// What a block database holds whole: the file's size and, when the database records them, its
// name and time stamp.
struct WholeFile {
  uint64_t size = 0;
  std::optional<CachedFileFacts> facts;
};

// The whole file a block database holds, or nothing when it holds less or other.
std::optional<WholeFile> wholeFile(const std::string& path, ByteSpan digest) {
  try {
    auto db = openBlockDatabase(path);
    BlockCursor cursor = BlockCursor::range(*db, 0, kMaxBlocks);
    Md5Hasher whole;
    uint64_t size = 0;
    uint32_t expected = 0;
    bool shortBlockSeen = false;
    std::vector<uint8_t> plain;
    while (cursor.next()) {
      // Only the last block may be short.
      if (cursor.no() != expected || shortBlockSeen) return std::nullopt;
      ByteSpan block = cursor.block();
      if (block.empty() || block.size() > kBlockSize) return std::nullopt;
      plain.assign(block.begin(), block.end());
      if (!unsealBlock(expected, digest, plain, cursor.hash())) return std::nullopt;
      whole.update(plain);
      size += plain.size();
      shortBlockSeen = plain.size() < kBlockSize;
      ++expected;
    }
    cursor.finalize();
    std::vector<uint8_t> made = whole.finish();
    if (!std::equal(made.begin(), made.end(), digest.begin(), digest.end())) return std::nullopt;
    return WholeFile{size, readFileFacts(*db, size)};
  } catch (const SQLiteException&) {
    return std::nullopt;
  }
}

// SQLite's codes for a file that is not a database, or a damaged one.
bool meansDamage(const SQLiteException& e) {
  return e.code() == SQLITE_NOTADB || e.code() == SQLITE_CORRUPT;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

std::string IndexRepair::damageText() const {
  return "cache index " + indexPath + " is damaged (" + damage + "): set aside as " + setAside +
         "; a new index is made from the cache folder";
}

std::string IndexRepair::recoveryText() const {
  std::string text =
      "cache index made anew: " + std::to_string(recovered.size()) + " cached files recovered";
  if (!recovered.empty()) text += " (" + joined(recovered) + ")";
  if (!notWhole.empty()) {
    text += "; " + std::to_string(notWhole.size()) +
            " block databases hold no whole file and are left as they are (" + joined(notWhole) +
            ")";
  }
  return text;
}

std::optional<IndexRepair> setAsideDamagedIndex(const std::string& indexPath) {
  std::error_code ec;
  if (!fs::is_regular_file(indexPath, ec)) return std::nullopt;
  IndexRepair repair;
  repair.indexPath = indexPath;
  try {
    auto db = openStandardDatabase(indexPath);
    // Every page is read: damage anywhere shows now, not in the middle of a later statement.
    std::string verdict;
    db->exec(
        "PRAGMA quick_check",
        [](void* out, int, char** values, char**) {
          auto& text = *static_cast<std::string*>(out);
          if (text.empty() && values[0] != nullptr) text = values[0];
          return 0;
        },
        &verdict);
    if (verdict == "ok") return std::nullopt;
    repair.damage = verdict;
  } catch (const SQLiteException& e) {
    if (!meansDamage(e)) return std::nullopt;
    repair.damage = e.what();
  }
  repair.setAside = firstFreeName(indexPath + ".bad");
  fs::rename(indexPath, repair.setAside, ec);
  if (ec) return std::nullopt;
  // A journal left beside the damaged file belongs to it, not to the index that replaces it. It
  // is not put where SQLite would play it back into the damaged file when that is read.
  const std::string journal = indexPath + "-journal";
  if (fs::exists(journal, ec)) fs::rename(journal, repair.setAside + ".journal", ec);
  return repair;
}

void rebuildIndex(CacheHeaderTable& index, const std::string& cacheFolder, IndexRepair& repair) {
  std::map<std::string, Remembered> remembered = readableRows(repair.setAside);
  const std::string indexName = fs::path(repair.indexPath).filename().string();
  std::vector<fs::path> databases;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cacheFolder, ec)) {
    std::error_code typeError;
    const std::string name = entry.path().filename().string();
    if (name == indexName || !entry.is_regular_file(typeError)) continue;
    if (digestOfCacheFileName(name)) databases.push_back(entry.path());
  }
  std::sort(databases.begin(), databases.end());
  for (const fs::path& path : databases) {
    const std::string fileName = path.filename().string();
    const std::vector<uint8_t> digest = *digestOfCacheFileName(fileName);
    std::optional<WholeFile> file = wholeFile(path.string(), digest);
    if (!file) {
      repair.notWhole.push_back(fileName);
      continue;
    }
    const uint64_t size = file->size;
    CacheHeader header;
    header.hash = digest;
    header.size = size;
    header.bitmap.fill(size);
    header.completed = 1;
    // The damaged index knows the served count too; the block database only name and time.
    auto known = remembered.find(toHex(digest));
    if (known != remembered.end() && known->second.size == size) {
      header.name = known->second.name;
      header.mtime = known->second.mtime;
      header.referred_count = known->second.referred;
    } else if (file->facts) {
      header.name = file->facts->name;
      header.mtime = file->facts->mtime;
    }
    if (header.name.empty()) header.name = toHex(digest);
    auto guard = index.hold();
    index.remove(digest, size);
    index.insert(header);
    repair.recovered.push_back(header.name);
  }
}

}  // namespace mivel
