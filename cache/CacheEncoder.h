#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/WorkerTask.h"
#include "platform/FileIdentity.h"

namespace mivel {

class Environment;

// Turns one file of the upload folder into a complete cache entry: hashes it, writes its blocks
// into a new block database and records a complete row in the cache index. It never changes the
// source file, and it leaves no block database behind when it fails or is stopped.
class CacheEncoder : public WorkerTask {
 public:
  CacheEncoder(Environment& environment, std::string sourcePath,
               std::shared_ptr<TaskResource> resource);

  // Waits for the thread, which uses this object's members to the end.
  ~CacheEncoder() override { join(); }

  std::string typeName() const override { return "Encoder"; }
  // MD5 of the source file, known once the run has hashed it.
  std::vector<uint8_t> digest() const;
  const std::string& sourcePath() const { return sourcePath_; }
  // Size of the source file, known once the run has hashed it; read after the run.
  uint64_t size() const { return size_; }
  // True once a complete entry for the source file is in the cache index (made by this run or
  // found there): only then may the source file go.
  bool entryComplete() const { return entryComplete_; }

 protected:
  int32_t work() override;
  void prepareEntry();
  void encode(const std::vector<uint8_t>& digest, const std::string& databasePath,
              const std::string& sourcePath);
  void registerHeader(uint64_t size, const std::vector<uint8_t>& digest, const std::string& path);
  // Puts the block database on the disk.
  void syncBlockDatabase();
  // Puts the index on the disk; only then is the entry complete.
  void persistEntry();

 private:
  Environment& environment_;
  std::string sourcePath_;
  std::string databasePath_;
  // Whether the block database holds exactly the source's blocks (by their stored digests).
  bool holdsSourceBlocks() const;

  std::vector<uint8_t> digest_;
  std::vector<std::vector<uint8_t>> blockDigests_;  // MD5 of each 64 KiB block of the source
  uint64_t size_ = 0;
  // The entry's time stamp, in its block database and its index row alike.
  uint32_t mtime_ = 0;
  // The source as it was when hashing began.
  FileIdentity identity_;
  std::atomic<bool> entryComplete_ = false;
  mutable std::mutex digestMutex_;
};

}  // namespace mivel
