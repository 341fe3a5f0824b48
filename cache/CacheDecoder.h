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

// Turns a cache entry back into an ordinary file in the download folder. An entry holding every
// block is also the place where its whole file is checked against the hash: when it matches, the
// file gets the entry's name and a downloaded entry becomes complete (announced and served from
// then on); when it does not, nothing is written and the entry loses its blocks, which are not
// the file. A partial entry gets the "_incomplete_" name. The name comes from the network and is
// reduced to a plain file name first, so nothing is ever written outside the download folder.
class CacheDecoder : public WorkerTask {
 public:
  // Result of an entry holding every block whose content did not match the hash.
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
  // Whether the run went to its end: its file is in the download folder under the path chosen,
  // or the same file was there already. False after a failure or a stop (an entry holding every
  // block then leaves what it wrote under the "_incomplete_" name) and after a content mismatch.
  bool outputInPlace() const { return outputInPlace_; }
  // Whether the content did not match the hash: the entry's blocks are dropped, nothing written.
  bool contentMismatch() const { return contentMismatch_; }
  // Whether this run found a downloaded entry's content right and marked the entry complete.
  bool checkedWhole() const { return checkedWhole_; }

 protected:
  int32_t work() override;
  // Reads the entry's index row and chooses the output path; throws WorkerTermianteEvent when the
  // download folder already holds the identical file (for an entry not checked yet, the blocks
  // are then read only to check them).
  CacheHeader chooseOutputPath();
  // The download folder holds the identical file: nothing is to be written.
  [[noreturn]] void alreadyThere();
  // The blocks are not the file: they go, with the entry's completion, and nothing is written.
  int32_t dropEntry(const std::string& swap);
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
  std::atomic<bool> contentMismatch_ = false;
  std::atomic<bool> checkedWhole_ = false;
  // False when the identical file is in place already and the blocks are only checked.
  bool writing_ = true;
};

// The file of the download folder that holds a complete entry of this name and hash already,
// under the name a decoder gives it, or nothing.
std::optional<std::string> findDecodedFile(const std::string& folder, const std::string& name,
                                           const std::vector<uint8_t>& hash);

}  // namespace mivel
