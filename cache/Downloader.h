#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheEntry.h"
#include "cache/CacheHeader.h"
#include "cache/DownloadItem.h"
#include "cache/NyFileResponse.h"
#include "cache/WorkerTask.h"

namespace mivel {

class Connection;
class Environment;
class NyFileRequest;
class NyRawCommand;
class SQLite;
class ReceivedBlocks;

// Fetches one run of blocks of one download from one node: opens a transfer link, asks for the
// run, checks every block that comes back and hands it to a writer beside the link, and on every
// way out waits until what arrived is in the file's block database, then records it in the cache
// index.
class Downloader : public WorkerTask {
 public:
  // Outcomes, as the control task settles the source by them.
  enum Outcome : int32_t {
    kComplete = 0,     // every requested block arrived
    kRefused = 1,      // refusal, wrong version, bad block, or no connection
    kTimedOut = 2,     // more than three waits for a command timed out
    kPeerFull = 3,     // the peer has no room for another transfer
    kOtherFailure = 4  // the peer closed, or anything else went wrong
  };
  // Waits that may time out in a row before the run gives up.
  static constexpr int kMaxMisses = 3;

  // `facts` is what the key table knew of the file, for a cache entry that does not exist yet.
  Downloader(Environment& environment, std::shared_ptr<DownloadItem> item,
             std::shared_ptr<DownloadFile> file, SourceNode source,
             std::shared_ptr<TaskResource> resource, std::optional<KeyFacts> facts = std::nullopt);

  // Waits for the thread, which uses this object's members to the end.
  ~Downloader() override { join(); }

  std::string typeName() const override { return "Downloader"; }
  const DownloadFile& downloadFile() const { return *file_; }
  const std::vector<uint8_t>& hash() const { return file_->hash; }
  const std::shared_ptr<DownloadItem>& item() const { return item_; }
  const SourceNode& source() const { return source_; }
  int32_t outcome() const { return outcome_; }
  uint32_t blocksReceived() const { return received_; }

 protected:
  int32_t work() override;
  CacheHeader createEntry();
  void transfer(const std::string& databasePath, CacheHeader& header);
  // Takes the response to block `current` and queues it to be checked and stored; false when
  // the run must end.
  bool takeResponse(const NyRawCommand& raw, uint32_t taskId, uint32_t current, CacheHeader& header,
                    ReceivedBlocks& stored);
  void recordBlocks(CacheHeader& header, uint32_t received);

 private:
  void finish(SQLite& db, ReceivedBlocks& stored, CacheHeader& header);
  // "hash(block)", as the run's log lines name a block.
  std::string blockPlace(uint32_t block) const;
  void disconnect();

  Environment& environment_;
  std::shared_ptr<DownloadItem> item_;
  std::shared_ptr<DownloadFile> file_;
  SourceNode source_;
  std::optional<KeyFacts> facts_;
  std::atomic<int32_t> outcome_ = kComplete;
  std::atomic<uint32_t> received_ = 0;
  // The link belongs to the run's thread (null when not connected); other threads see only its
  // rate (showLinkRate).
  std::shared_ptr<Connection> connection_;
  // The response being taken, kept from block to block for its buffer.
  NyFileResponse response_;
};

}  // namespace mivel
