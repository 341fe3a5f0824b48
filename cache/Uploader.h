#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/WorkerTask.h"
#include "runtime/Object.h"

namespace mivel {

class Connection;
class Environment;
class NyCommand;
class NyFileRequest;

// A request for a run of blocks, as the uploader keeps it.
class UploadFile : public Object {
 public:
  UploadFile(uint32_t taskId, std::vector<uint8_t> hash, uint32_t fileSize, uint32_t firstBlock,
             uint32_t blockCount)
      : taskId(taskId),
        hash(std::move(hash)),
        fileSize(fileSize),
        firstBlock(firstBlock),
        blockCount(blockCount) {}
  explicit UploadFile(const NyFileRequest& request);

  uint32_t taskId;
  std::vector<uint8_t> hash;
  uint32_t fileSize;
  uint32_t firstBlock;
  uint32_t blockCount;
};

// Serves one file request: sends the requested run of blocks, exactly as stored, on the transfer
// link the request came on, then credits the blocks served to the cache index. The link belongs
// to the connection table of incoming transfer links; it is marked busy while this runs, and
// anything that ends the link takes it out of that table (which closes it).
class Uploader : public WorkerTask {
 public:
  // Outcomes.
  static constexpr int32_t kServed = 1;
  static constexpr int32_t kNotServed = 2;

  Uploader(Environment& environment, std::shared_ptr<TaskResource> resource,
           std::shared_ptr<UploadFile> file, std::shared_ptr<Connection> connection);

  // Waits for the thread, which uses this object's members to the end.
  ~Uploader() override { join(); }

  std::string typeName() const override { return "Uploader"; }
  const std::vector<uint8_t>& hash() const { return file_->hash; }
  const UploadFile& uploadFile() const { return *file_; }
  int32_t outcome() const { return outcome_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 protected:
  int32_t work() override;
  // Sends blocks first .. first + count - 1 from the block database; returns the number sent.
  uint32_t serve(const std::string& databasePath);
  // Sends on the link only while it is still in its table; false when it is gone.
  bool send(NyCommand& command);
  // Takes the link out of its table, which says goodbye with NyClose and closes it.
  void dropLink();

 private:
  Environment& environment_;
  std::shared_ptr<UploadFile> file_;
  std::shared_ptr<Connection> connection_;
  std::atomic<int32_t> outcome_ = kNotServed;
};

}  // namespace mivel
