#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheHeader.h"
#include "cache/WorkerTask.h"

namespace mivel {

class Environment;

// Turns a cache entry back into an ordinary file in the download folder. A complete entry whose
// blocks all check out, and whose whole-file MD5 matches, gets the entry's name; anything less
// gets the "_incomplete_" name. The name comes from the network and is reduced to a plain file
// name first, so nothing is ever written outside the download folder.
class CacheDecoder : public WorkerTask {
 public:
  // Result of a complete entry whose decoded file failed the whole-file MD5 check.
  static constexpr int32_t kDigestMismatch = -2;

  CacheDecoder(Environment& environment, std::vector<uint8_t> hash, uint64_t fileSize,
               std::shared_ptr<TaskResource> resource);

  // Waits for the thread, which uses this object's members to the end.
  ~CacheDecoder() override { join(); }

  std::string typeName() const override { return "Decoder"; }
  const std::vector<uint8_t>& hash() const { return hash_; }
  uint64_t fileSize() const { return fileSize_; }
  // Where the decoded file goes (known once the run has chosen it).
  std::string outputPath() const;
  // Whether the run went to its end: its file is in the download folder under the path chosen
  // (for a complete entry that failed its whole-file check, the "_incomplete_" one), or the same
  // file was there already. False after a failure or a stop.
  bool outputInPlace() const { return outputInPlace_; }

 protected:
  int32_t work() override;
  // Reads the entry's index row and chooses the output path; throws WorkerTermianteEvent when the
  // download folder already holds the identical file.
  CacheHeader chooseOutputPath();
  // The download folder holds the identical file: nothing is to be written.
  [[noreturn]] void alreadyThere();
  std::string databasePath() const;
  int32_t decode(CacheHeader& header, const std::string& databasePath);

 private:
  Environment& environment_;
  std::vector<uint8_t> hash_;
  uint64_t fileSize_;
  mutable std::mutex pathMutex_;
  std::string outputPath_;
  std::string incompletePath_;
  std::atomic<bool> outputInPlace_ = false;
};

// The file of the download folder that holds a complete entry of this name and hash already,
// under the name a decoder gives it, or nothing.
std::optional<std::string> findDecodedFile(const std::string& folder, const std::string& name,
                                           const std::vector<uint8_t>& hash);

}  // namespace mivel
