#include "cache/Uploader.h"

#include <filesystem>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "cache/Pacing.h"
#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "platform/Hex.h"
#include "runtime/Environment.h"
#include "runtime/FillAhead.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;

namespace mivel {

UploadFile::UploadFile(const NyFileRequest& request)
    : taskId(request.taskId()),
      hash(),
      fileSize(request.fileSize()),
      firstBlock(request.firstBlock()),
      blockCount(request.blockCount()) {
  NyFileRequest::Hash digest = request.hash();
  hash.assign(digest.begin(), digest.end());
}

Uploader::Uploader(Environment& environment, std::shared_ptr<TaskResource> resource,
                   std::shared_ptr<UploadFile> file, std::shared_ptr<Connection> connection)
    : WorkerTask(std::move(resource)),
      environment_(environment),
      file_(std::move(file)),
      connection_(std::move(connection)) {}

bool Uploader::send(NyCommand& command) {
  ConnectionTable& table = environment_.connectionTableC();
  auto guard = table.hold();
  if (!table.holds(connection_)) return false;
  connection_->connection().sendCommand(command);
  return true;
}

void Uploader::dropLink() {
  ConnectionTable& table = environment_.connectionTableC();
  auto guard = table.hold();
  if (table.holds(connection_)) table.remove(connection_->key());
}

int32_t Uploader::work() {
  const std::string path = cacheFilePath(environment_.configuration().cacheFolder(), file_->hash);
  setLabel(toHex(file_->hash));
  try {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      dropLink();
      return -1;
    }
    if (!fs::exists(path, ec)) {
      // Nothing to serve; the link goes back to being polled for its next request.
      connection_->clearBusy();
      return -1;
    }
    // The link stays non-blocking with a time-out on every send, so that a peer that stops
    // reading cannot hold the table's lock for ever.
    connection_->connection().setTimeout(
        static_cast<uint32_t>(std::max(1, environment_.configuration().connectionTimeout())), 0);
    uint32_t sent = serve(path);
    hideLinkRate();
    environment_.cacheHeaderTable().addReferredCount(sent, file_->hash, file_->fileSize);
  } catch (...) {
    hideLinkRate();
    dropLink();
    throw;
  }
  connection_->clearBusy();
  outcome_ = kServed;
  return 0;
}

namespace {

// Blocks read ahead of the send, so that the file is read while the link takes the last ones.
constexpr size_t kBlocksAhead = 8;
// How much of a block database the uploader reads through a mapping.
constexpr uint64_t kMappedBytes = uint64_t{256} << 20;

struct ReadBlock {
  bool present = false;
  uint32_t no = 0;
  std::vector<uint8_t> hash;
  std::vector<uint8_t> block;
};

}  // namespace

uint32_t Uploader::serve(const std::string& databasePath) {
  std::unique_ptr<SQLite> db = openBlockDatabase(databasePath);
  // Read through a mapping: the blocks are copied once, straight from the file's pages, instead
  // of through the page cache of the connection, which would grow by every block read.
  db->exec("PRAGMA mmap_size = " + std::to_string(kMappedBytes));
  NyFileResponse response;
  uint64_t expected = file_->firstBlock;
  setTotal(runBytes(file_->blockCount));
  const uint64_t end = uint64_t{file_->firstBlock} + file_->blockCount;
  if (expected >= end) return 0;
  // Each block is read on its own and the read let go at once, so that the file is not held
  // locked while a slow peer takes its blocks: a download of the same file merges into it
  // meanwhile.
  uint64_t next = expected;
  auto read = [&](ReadBlock& slot) {
    BlockCursor cursor = BlockCursor::range(*db, static_cast<uint32_t>(next),
                                            static_cast<uint32_t>(end - next));
    slot.present = cursor.next();
    if (slot.present) {
      slot.no = cursor.no();
      slot.hash.assign(cursor.hash().begin(), cursor.hash().end());
      slot.block.assign(cursor.block().begin(), cursor.block().end());
    }
    cursor.finalize();
    // A missing block ends the reading: the blocks before it are served.
    return slot.present && slot.no == next && ++next < end;
  };
  FillAhead<ReadBlock> line(kBlocksAhead, read);
  while (expected < end) {
    ReadBlock& slot = line.take();
    if (!slot.present) break;
    if (slot.no != expected) {
      dropLink();
      break;
    }
    response.setTaskId(file_->taskId);
    response.setBlockNo(slot.no);
    response.setBlockHash(slot.hash);
    response.setData(slot.block);
    line.giveBack(slot);
    checkStop();
    if (!send(response)) throw ConnectionClosed();
    showLinkRate(connection_->connection().rate());
    checkStop();
    ++expected;
    addProgress(static_cast<uint32_t>(kBlockSize));
    step();
    paceBlock(*this, environment_, PacedWork::kUpload, response.dataLength());
  }
  return static_cast<uint32_t>(expected - file_->firstBlock);
}

}  // namespace mivel
