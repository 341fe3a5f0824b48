#include "control/WorkerSupervisor.h"

#include <filesystem>

#include "cache/BlockStore.h"
#include "cache/CacheDecoder.h"
#include "cache/CacheEncoder.h"
#include "cache/CacheEntry.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "platform/Clock.h"
#include "platform/Hex.h"
#include "runtime/ArrayBox.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/WorkerTable.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {
constexpr uint32_t kRehashTicks = 30;

bool sameHash(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Stops and forgets every worker of the table whose file has that hash.
template <class W, class HashOf>
void removeWorkersOf(WorkerTable<W>& table, const std::vector<uint8_t>& hash, HashOf hashOf) {
  auto guard = table.hold();
  for (uint32_t key : table.keys()) {
    std::shared_ptr<W> worker = table.get(key);
    if (sameHash(hash, hashOf(*worker))) table.remove(key);
  }
}
}  // namespace

WorkerSupervisor::WorkerSupervisor(Environment& environment, std::shared_ptr<TaskResource> resource,
                                   Post post)
    : environment_(environment), resource_(std::move(resource)), post_(std::move(post)) {}

void WorkerSupervisor::tick() {
  supervise();
  ++ticks_;
  if (ticks_ % kRehashTicks == 0) environment_.downloadList().rehash();
}

void WorkerSupervisor::supervise() {
  reapEncoders();
  reapDecoders();
  sleepMs(5);
  startEncoder();
  startDecoders();
}

void WorkerSupervisor::reapEncoders() {
  auto& table = environment_.encoderTable();
  auto guard = table.hold();
  for (uint32_t key : table.keys()) {
    std::shared_ptr<CacheEncoder> encoder = table.get(key);
    if (encoder->state() != Thread::kEnded) continue;
    // The source goes only once its complete entry is safely in the cache.
    if (encoder->resultCode() == 0 && encoder->entryComplete()) {
      std::error_code ec;
      if (!fs::remove(encoder->sourcePath(), ec)) {
        taskLog("Encoder: ファイル削除失敗 " + encoder->sourcePath() + "\n");
      }
    } else if (encoder->resultCode() != 0) {
      taskLog("Encoder: " + encoder->sourcePath() + ": " + encoder->errorMessage());
    }
    table.remove(key);
  }
}

void WorkerSupervisor::reapDecoders() {
  auto& table = environment_.decoderTable();
  auto guard = table.hold();
  for (uint32_t key : table.keys()) {
    if (table.get(key)->state() == Thread::kEnded) table.remove(key);
  }
}

void WorkerSupervisor::startEncoder() {
  auto& table = environment_.encoderTable();
  auto guard = table.hold();
  if (!table.empty(true)) return;
  if (encodeQueue_.empty()) {
    const std::string& folder = environment_.configuration().uploadFolder();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::error_code typeError;
      if (entry.is_directory(typeError)) continue;
      encodeQueue_.push(folder + "/" + entry.path().filename().string());
    }
    return;
  }
  currentEncodePath_ = encodeQueue_.pop();
  auto encoder = std::make_shared<CacheEncoder>(environment_, currentEncodePath_, resource_);
  encoder->start();
  table.add(encoder->workerNumber(), encoder);
}

void WorkerSupervisor::startDecoders() {
  auto& list = environment_.downloadList();
  auto& table = environment_.decoderTable();
  auto listGuard = list.hold();
  auto tableGuard = table.hold();
  for (const auto& item : list.values()) {
    if (item->presentBlocks() != item->blockCount() || item->inUse() || item->finished()) continue;
    markComplete(item);
    if (table.empty(true)) {
      startDecoder(item);
    } else {
      decodeQueue_.push(item);
    }
  }
  if (table.empty(true) && !decodeQueue_.empty()) startDecoder(decodeQueue_.pop());
}

void WorkerSupervisor::startDecoder(const std::shared_ptr<DownloadItem>& item) {
  auto& table = environment_.decoderTable();
  auto guard = table.hold();
  auto decoder =
      std::make_shared<CacheDecoder>(environment_, item->hash(), item->size(), resource_);
  decoder->start();
  table.add(decoder->workerNumber(), decoder);
}

void WorkerSupervisor::markComplete(const std::shared_ptr<DownloadItem>& item) {
  sendSearch(kRemoveSearchWordMail, item->hashText());
  item->setFinished();
  // The index row must say so too: the decoder names only complete entries after the file, and
  // only complete entries are shared on.
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  auto guard = index.hold();
  if (index.exists(item->hash(), item->size())) {
    CacheHeader header = index.find(item->hash(), item->size());
    uint32_t blocks = item->blockCount();
    if (!header.isCompleted() && header.bitmap.count(blocks) == blocks) {
      header.completed = 1;
      index.update(header);
    }
  } else if (item->size() == 0) {
    // An empty file has no block to fetch; its entry is complete as soon as it exists.
    CacheHeader header =
        createCacheEntry(environment_, item->hash(), 0, item->name(), std::nullopt);
    header.completed = 1;
    index.update(header);
  }
}

void WorkerSupervisor::sendSearch(uint32_t kind, const std::string& hashText) {
  auto box = std::make_shared<ArrayBox<std::string>>(std::vector<std::string>{"%" + hashText});
  post_(kQueryTaskNumber, Mail(kind, box));
}

bool WorkerSupervisor::isOwnKey(const NyKeyInformation& key) const {
  const Configuration& configuration = environment_.configuration();
  return key.key_address() == configuration.ownAddress() &&
         key.key_port() == configuration.listeningPort();
}

void WorkerSupervisor::attachKeys(const KeyList& keys) {
  auto& list = environment_.downloadList();
  auto guard = list.hold();
  for (const auto& key : keys) {
    if (isOwnKey(*key)) continue;
    auto item = list.find(key->hash());
    if (!item || item->finished() || item->size() != key->size()) continue;
    item->addSource(SourceNode{key->key_address(), key->key_port()});
  }
}

void WorkerSupervisor::addDownload(const std::shared_ptr<DownloadItem>& item) {
  auto& list = environment_.downloadList();
  auto guard = list.hold();
  if (list.find(item->hash())) return;
  if (environment_.hasKeyTable()) {
    for (const auto& key : environment_.keyTable().searchHash(item->hash(), 0xFFFFFFFF)) {
      if (key->size() != item->size() || isOwnKey(*key)) continue;
      item->fillName(key->name());
      item->addSource(SourceNode{key->key_address(), key->key_port()});
    }
  }
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  {
    auto indexGuard = index.hold();
    if (index.exists(item->hash(), item->size())) {
      CacheHeader header = index.find(item->hash(), item->size());
      item->mergeBitmap(header.bitmap);
      if (!item->name().empty() && item->name() != header.name) {
        header.name = item->name();
        index.update(header);
      }
    }
  }
  list.addItem(item);
  sendSearch(kAddSearchWordMail, item->hashText());
}

void WorkerSupervisor::decodeNow(const std::shared_ptr<DownloadItem>& item) {
  decodeQueue_.push(item);
}

void WorkerSupervisor::removeDownload(const std::shared_ptr<DownloadItem>& item) {
  removeWorkersOf(environment_.downloaderTable(), item->hash(),
                  [](const Downloader& d) -> std::span<const uint8_t> { return d.hash(); });
  environment_.downloadList().remove(item->hashText());
  sendSearch(kRemoveSearchWordMail, item->hashText());
}

void WorkerSupervisor::removeDownloadWithData(const std::shared_ptr<DownloadItem>& item) {
  const std::vector<uint8_t>& hash = item->hash();
  {
    auto downloaders = environment_.downloaderTable().hold();
    auto uploaders = environment_.uploaderTable().hold();
    auto decoders = environment_.decoderTable().hold();
    auto encoders = environment_.encoderTable().hold();
    removeWorkersOf(environment_.downloaderTable(), hash,
                    [](const Downloader& d) -> std::span<const uint8_t> { return d.hash(); });
    removeWorkersOf(environment_.uploaderTable(), hash,
                    [](const Uploader& u) -> std::span<const uint8_t> { return u.hash(); });
    removeWorkersOf(environment_.decoderTable(), hash,
                    [](const CacheDecoder& d) -> std::span<const uint8_t> { return d.hash(); });
    removeWorkersOf(environment_.encoderTable(), hash,
                    [](const CacheEncoder& e) { return e.digest(); });
  }
  // Taken only once the workers are gone: a stopping worker records its blocks in the index on
  // its way out, and must not wait for this lock while it is being joined.
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  {
    auto guard = index.hold();
    if (index.exists(hash, item->size())) index.remove(hash, item->size());
  }
  std::error_code ec;
  const std::string database = cacheFilePath(environment_.configuration().cacheFolder(), hash);
  if (fs::exists(database, ec)) fs::remove(database, ec);
}

}  // namespace mivel
