#include "cache/Downloader.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "cache/Pacing.h"
#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/NodeDetails.h"
#include "network/ReceivedCommand.h"
#include "platform/Hex.h"
#include "platform/Random.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyConnectionType.h"
#include "runtime/Environment.h"
#include "runtime/Numbers.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {
constexpr uint32_t kProtocolVersion = 12710;
constexpr uint32_t kTaskIdLimit = 100000;
// Pages the run's own database connection keeps: room for a full batch of received blocks.
constexpr int kWriterCachePages = 2000;

// Thrown inside a run to end it with an outcome.
struct RunEnded {
  int32_t outcome;
};
}  // namespace

Downloader::Downloader(Environment& environment, std::shared_ptr<DownloadItem> item,
                       std::shared_ptr<DownloadFile> file, SourceNode source,
                       std::shared_ptr<TaskResource> resource, std::optional<KeyFacts> facts)
    : WorkerTask(std::move(resource)),
      environment_(environment),
      item_(std::move(item)),
      file_(std::move(file)),
      source_(source),
      facts_(std::move(facts)) {}

int32_t Downloader::work() {
  try {
    const std::string path = cacheFilePath(environment_.configuration().cacheFolder(), file_->hash);
    std::optional<CacheHeader> row;
    if (fs::exists(path)) row = environment_.cacheHeaderTable().lookup(file_->hash, item_->size());
    // A block database without its index row (left by an interrupted run) is taken over.
    CacheHeader header = row ? std::move(*row) : createEntry();
    setLabel(header.name);
    transfer(path, header);
  } catch (...) {
    if (outcome_ == kComplete) outcome_ = kOtherFailure;
    throw;
  }
  return outcome_ == kComplete ? 0 : -1;
}

CacheHeader Downloader::createEntry() {
  return createCacheEntry(environment_, file_->hash, item_->size(), item_->name(), facts_);
}

void Downloader::disconnect() {
  hideLinkRate();
  std::shared_ptr<Connection> link = std::move(connection_);
  if (!link) return;
  ConnectionTable& table = environment_.connectionTableD();
  auto guard = table.hold();
  if (table.holds(link)) {
    table.remove(link->key());
  } else {
    link->closeQuietly();
  }
}

void Downloader::transfer(const std::string& databasePath, CacheHeader& header) {
  std::unique_ptr<SQLite> db = openBlockDatabase(databasePath);
  // The blocks written are not read again on this connection: keeping them cached would only
  // take fresh memory for every block (a batch's pages still fit, so none is written early).
  db->exec("PRAGMA cache_size = " + std::to_string(kWriterCachePages));
  // The first blocks stored also name the file, for an index that must be made anew.
  ReceivedBlocks stored(
      *db, item_->mergeLock(), file_->hash,
      [this](uint32_t) {
        ++received_;
        addProgress(static_cast<uint32_t>(kBlockSize));
      },
      protocolKeys(), CachedFileFacts{header.name, header.size, header.mtime});
  const Configuration& configuration = environment_.configuration();
  setTotal(runBytes(file_->blockCount));
  // On every way out the link goes and the blocks that arrived are stored.
  auto wrapUp = [&] {
    disconnect();
    finish(*db, stored, header);
  };
  try {
    auto link = std::make_shared<Connection>();
    auto node = std::make_shared<NodeDetails>(InternetAddress(source_.address, source_.port));
    NyProtocolHeader peer;
    try {
      peer = link->open(configuration.connectionTimeout(), NyConnectionType::kTransferLink, node,
                        configuration);
    } catch (const std::exception& e) {
      log(toHex(file_->hash) + " cannot connect: " + describeException(e));
      throw RunEnded{kRefused};
    }
    link->setBusy();
    connection_ = link;
    showLinkRate(0);
    environment_.connectionTableD().add(link->key(), link);
    if (peer.version() != kProtocolVersion) {
      NyLowVersion refusal;
      link->connection().sendCommand(refusal);
      throw RunEnded{kRefused};
    }

    NyFileRequest request;
    request.setTaskId(randomNumber() % kTaskIdLimit);
    request.setFirstBlock(file_->firstBlock);
    request.setBlockCount(file_->blockCount);
    request.setHash(file_->hash);
    request.setFileSize(file_->fileSize);
    // The old pacing lets the peer settle the link before asking.
    if (keepsOldPacing(environment_, PacedWork::kDownload)) sleepMs(100);
    link->connection().sendCommand(request);

    uint32_t current = file_->firstBlock;
    const uint64_t end = uint64_t{file_->firstBlock} + file_->blockCount;
    int misses = 0;
    // Other commands do not count as answers: a peer that keeps talking without sending a block
    // is given up on after the time that kMaxMisses + 1 silent waits would take.
    const int64_t patienceMs =
        int64_t{kMaxMisses + 1} * 1000 * std::max(1, configuration.connectionTimeout());
    int64_t lastAnswer = monotonicMs();
    while (current < end) {
      checkStop();
      if (monotonicMs() - lastAnswer > patienceMs) throw RunEnded{kTimedOut};
      const uint32_t timeout = Connection::configuredTimeout(configuration);
      link->connection().setTimeout(timeout, 0);
      // However the peer spaces out its bytes, the loop comes back to its stop check; a block
      // still on its way is kept and finished by the next read.
      link->connection().setDeadline(int64_t{timeout} * 1000 * NyConnection::kSetUpTimeouts);
      std::unique_ptr<NyRawCommand> command;
      try {
        command = link->connection().nextCommand();
      } catch (const ConnectionTimeOut&) {
        link->connection().clearDeadline();
        if (++misses > kMaxMisses) throw RunEnded{kTimedOut};
        continue;
      }
      link->connection().clearDeadline();
      switch (static_cast<CommandCode>(command->code())) {
        case CommandCode::FileResponse:
          misses = 0;
          lastAnswer = monotonicMs();
          if (!takeResponse(*command, request.taskId(), current, header, stored)) {
            throw RunEnded{kRefused};
          }
          ++current;
          showLinkRate(link->connection().rate());
          paceBlock(*this, environment_, PacedWork::kDownload, kBlockSize);
          break;
        case CommandCode::Query: {
          // A query that reached us on this link still goes its way through the control task.
          auto from = std::make_shared<NodeDetails>(InternetAddress(source_.address, source_.port));
          auto received = std::make_shared<ReceivedCommand>(
              std::shared_ptr<NyRawCommand>(std::move(command)), from, nullptr);
          resource().mails().post(kControlTaskNumber, Mail(kReceivedCommandMail, received));
          break;
        }
        case CommandCode::Close:
          throw RunEnded{kOtherFailure};
        case CommandCode::ConnectedLimitation:
          throw RunEnded{kPeerFull};
        case CommandCode::WrongListeningPort:
        case CommandCode::Reject:
        case CommandCode::SlowRate:
        case CommandCode::Liar:
        case CommandCode::LowVersion:
          throw RunEnded{kRefused};
        default:
          break;
      }
    }
    outcome_ = kComplete;
  } catch (const RunEnded& ended) {
    outcome_ = ended.outcome;
  } catch (...) {
    outcome_ = kOtherFailure;
    wrapUp();
    throw;
  }
  wrapUp();
}

std::string Downloader::blockPlace(uint32_t block) const {
  return toHex(file_->hash) + "(" + std::to_string(block) + ")";
}

bool Downloader::takeResponse(const NyRawCommand& raw, uint32_t taskId, uint32_t current,
                              CacheHeader& header, ReceivedBlocks& stored) {
  response_.decode(raw);
  if (response_.taskId() != taskId) {
    log(blockPlace(current) + " task ID error");
    return false;
  }
  // Every block but the last is whole; the last holds the rest of the file.
  uint64_t offset = uint64_t{current} * kBlockSize;
  uint64_t expected = item_->size() > offset ? std::min(kBlockSize, item_->size() - offset) : 0;
  if (response_.dataLength() != expected) {
    log(blockPlace(current) + " md5 sum error");
    return false;
  }
  if (header.bitmap.test(current)) {
    log(blockPlace(current) + " cache block no already exists");
    throw Exception("Downloader: キャッシュなぜか存在");
  }
  // The digest is checked beside this thread; a block that fails it ends the run from there.
  return stored.add(current, response_.blockHash(), response_.data());
}

void Downloader::finish(SQLite& db, ReceivedBlocks& stored, CacheHeader& header) {
  const std::optional<uint32_t> bad = stored.finish();
  db.close();
  if (bad) {
    log(blockPlace(*bad) + " md5 sum error");
    outcome_ = kRefused;
  }
  // The blocks stored are the run's first `received` ones.
  const uint32_t received = received_;
  for (uint32_t n = 0; n < received; ++n) header.bitmap.set(file_->firstBlock + n);
  recordBlocks(header, received);
  // The item learns of the blocks only once they are recorded.
  for (uint32_t n = 0; n < received; ++n) item_->markBlock(file_->firstBlock + n);
  if (received > 0) item_->noteServed(source_);
}

void Downloader::recordBlocks(CacheHeader& header, uint32_t received) {
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  auto guard = index.hold();
  CacheHeader stored = index.find(header.hash, header.size);
  header.referred_count = stored.referred_count + received;
  index.update(header);
}

}  // namespace mivel
