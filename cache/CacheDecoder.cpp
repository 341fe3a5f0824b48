#include "cache/CacheDecoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/FileNames.h"
#include "cache/Pacing.h"
#include "platform/FileError.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "platform/Random.h"
#include "runtime/Environment.h"
#include "runtime/EventLines.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {

constexpr const char* kIncompletePrefix = "_incomplete_";
// The longest file name the file systems in use take, and what the decoder may add to a name:
// the prefix or "_" and the hash in hexadecimal, then the working suffix.
constexpr size_t kLongestFileName = 255;
constexpr size_t kLongestAddition = std::max<size_t>(12, 1 + 32) + 4;

// A regular file (not a link, folder or device) at the path.
bool isPlainFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool holdsFile(const std::string& path, const std::vector<uint8_t>& hash) {
  if (!isPlainFile(path)) return false;
  try {
    return md5OfFile(path) == hash;
  } catch (const FileError&) {
    return false;
  }
}

// "%s_%s.%s": the path without its extension, the hash, and the extension.
std::string hashedPath(const std::string& folder, const std::string& name,
                       const std::vector<uint8_t>& hash) {
  size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  return folder + "/" + stem + "_" + toHex(hash) + "." + extension;
}

// The file name an entry's name decodes to, or nothing for a name that leaves none.
std::string decodedName(const std::string& name) {
  return fitFileName(plainFileName(name), kLongestFileName - kLongestAddition);
}

// Writes a whole buffer to a descriptor.
void writeAll(int fd, const uint8_t* data, size_t length, const std::string& path) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("Decoder: cannot write " + path + ": " + std::strerror(errno));
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// Puts the working file in place; an older entry in the way goes first, unless it is a folder.
void placeFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  auto status = fs::symlink_status(to, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) fs::remove(to, ec);
  fs::rename(from, to, ec);
  if (ec) throw FileError("Decoder: cannot rename " + from + " to " + to + ": " + ec.message());
}

}  // namespace

CacheDecoder::CacheDecoder(Environment& environment, std::vector<uint8_t> hash, uint64_t fileSize,
                           std::shared_ptr<TaskResource> resource)
    : WorkerTask(std::move(resource)),
      environment_(environment),
      hash_(std::move(hash)),
      fileSize_(fileSize) {}

std::string CacheDecoder::outputPath() const {
  std::lock_guard lock(pathMutex_);
  return outputPath_;
}

std::string CacheDecoder::databasePath() const {
  return cacheFilePath(environment_.configuration().cacheFolder(), hash_);
}

int32_t CacheDecoder::work() {
  std::string database = databasePath();
  if (!fs::exists(database)) {
    setErrorMessage("Decoder: no block database for " + toHex(hash_));
    return -1;
  }
  CacheHeader header = chooseOutputPath();
  setLabel(header.name);
  const int32_t result = decode(header, database);
  if (result == 0) postEvent("decoded " + header.name + " to " + outputPath());
  return result;
}

void CacheDecoder::alreadyThere() {
  outputInPlace_ = true;
  throw WorkerTermianteEvent();
}

CacheHeader CacheDecoder::chooseOutputPath() {
  CacheHeader header = environment_.cacheHeaderTable().find(hash_, fileSize_);
  std::string name = decodedName(header.name);
  if (name.empty()) name = std::to_string(randomNumber()) + ".nazo";
  const std::string folder = environment_.configuration().downloadFolder();
  std::string incomplete = folder + "/" + kIncompletePrefix + name;
  std::string output;
  // Whether the file at the path is the entry's file already; blocks not checked yet are still
  // read, to check them, but nothing is written.
  auto identical = [&](const std::string& path) {
    if (!holdsFile(path, hash_)) return false;
    if (header.isCompleted()) alreadyThere();
    writing_ = false;
    return true;
  };
  if (header.hasEveryBlock()) {
    output = folder + "/" + name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)) && !identical(output)) {
      output = hashedPath(folder, name, hash_);
      identical(output);
    }
  } else {
    output = incomplete;
  }
  std::lock_guard lock(pathMutex_);
  outputPath_ = output;
  incompletePath_ = incomplete;
  return header;
}

int32_t CacheDecoder::decode(CacheHeader& header, const std::string& databasePath) {
  const std::string output = outputPath();
  const std::string swap = output + ".swp";
  std::string partial;
  {
    std::lock_guard lock(pathMutex_);
    partial = incompletePath_;
  }
  std::error_code ec;
  int fd = -1;
  if (writing_) {
    fs::create_directories(environment_.configuration().downloadFolder(), ec);
    // O_NOFOLLOW: a link planted under the working name must not redirect the write.
    fd = ::open(swap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError("Decoder: cannot create " + swap + ": " + std::strerror(errno));
  }

  std::exception_ptr failure;
  Md5Hasher digest;
  std::unique_ptr<SQLite> db;
  try {
    db = openBlockDatabase(databasePath);
    db->begin();
    setTotal(static_cast<uint32_t>(fileSize_));
    uint32_t expected = 0;
    uint64_t written = 0;
    std::vector<uint8_t> batch;
    batch.reserve(BlockCursor::kDecodeBatch * kBlockSize);
    bool stopped = false;
    while (!stopped) {
      batch.clear();
      BlockCursor cursor = BlockCursor::batch(*db, expected);
      bool anyRow = false;
      while (cursor.next()) {
        anyRow = true;
        if (cursor.no() != expected) {
          log("end of block no " + std::to_string(expected));
          stopped = true;
          break;
        }
        ByteSpan block = cursor.block();
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), fileSize_ - written));
        // Deciphered where it lies in the batch; a bad block is taken out again.
        const size_t at = batch.size();
        batch.insert(batch.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        std::span<uint8_t> plain(batch.data() + at, n);
        if (!unsealBlock(expected, hash_, plain, cursor.hash())) {
          batch.resize(at);
          log("md5 sum error");
          stopped = true;
          break;
        }
        header.bitmap.set(expected);
        digest.update(plain);
        written += n;
        ++expected;
        addProgress(static_cast<uint32_t>(n));
        checkStop();
        step();
        paceBlock(*this, environment_, PacedWork::kLocal, n);
      }
      if (fd >= 0) writeAll(fd, batch.data(), batch.size(), swap);
      cursor.finalize();
      // Pages read once are not kept: a large file would fill the whole page cache.
      sqlite3_db_release_memory(db->handle());
      if (!anyRow) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (fd >= 0) ::close(fd);
  if (db) {
    try {
      db->end();
    } catch (const std::exception&) {
    }
    db.reset();
  }
  const bool whole = header.hasEveryBlock();
  if (!failure && whole) {
    if (digest.finish() != hash_) {
      log("md5 sum error occur in completed file");
      return dropEntry(swap);
    }
    // Checked: from now on the entry is announced and served.
    if (!header.isCompleted()) checkedWhole_ = true;
    header.completed = CacheHeader::kComplete;
  }
  try {
    environment_.cacheHeaderTable().update(header);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (!writing_) {
    outputInPlace_ = !failure;
  } else {
    // Only a complete entry that decoded whole and true takes its final name.
    const std::string target = whole && failure ? partial : output;
    {
      std::lock_guard lock(pathMutex_);
      outputPath_ = target;
    }
    try {
      placeFile(swap, target);
      outputInPlace_ = !failure;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  // A complete file replaces the partial one.
  if (whole && isPlainFile(partial)) fs::remove(partial, ec);
  return 0;
}

int32_t CacheDecoder::dropEntry(const std::string& swap) {
  contentMismatch_ = true;
  std::error_code ec;
  if (writing_) fs::remove(swap, ec);
  {
    std::lock_guard lock(pathMutex_);
    outputPath_.clear();
  }
  // The index first, so that nothing announces or serves the entry once its blocks go.
  environment_.cacheHeaderTable().dropBlocks(hash_);
  removeBlockDatabase(databasePath());
  return kDigestMismatch;
}

std::optional<std::string> findDecodedFile(const std::string& folder, const std::string& name,
                                           const std::vector<uint8_t>& hash) {
  const std::string plain = decodedName(name);
  if (plain.empty()) return std::nullopt;
  for (const std::string& path : {folder + "/" + plain, hashedPath(folder, plain, hash)}) {
    if (holdsFile(path, hash)) return path;
  }
  return std::nullopt;
}

}  // namespace mivel
