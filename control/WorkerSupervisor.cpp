#include "control/WorkerSupervisor.h"

#include <filesystem>
#include <optional>

#include "cache/BlockStore.h"
#include "cache/CacheDecoder.h"
#include "cache/CacheEncoder.h"
#include "cache/CacheEntry.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "cache/Downloader.h"
#include "cache/NyFileRequest.h"
#include "cache/Uploader.h"
#include "network/ConnectionTable.h"
#include "network/NodeDetails.h"
#include "platform/Clock.h"
#include "platform/FileError.h"
#include "platform/Hex.h"
#include "protocol/NyBadCommand.h"
#include "protocol/NyCloseCommands.h"
#include "runtime/ArrayBox.h"
#include "runtime/Environment.h"
#include "runtime/EventLines.h"
#include "runtime/Log.h"
#include "runtime/WorkerTable.h"
#include "search/KeyTask.h"
#include "search/OwnKeys.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace fs = std::filesystem;

namespace mivel {

namespace {
constexpr uint32_t kRehashTicks = 30;

// Nothing when the file is gone.
std::optional<FileIdentity> identityOf(const std::string& path) {
  try {
    return FileIdentity::of(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

// "download added: NAME (HASH)" and its kin, with what there is to add after a colon.
void postDownloadEvent(const std::string& what, const DownloadItem& item,
                       const std::string& detail = "") {
  postEvent("download " + what + ": " + item.name() + " (" + item.hashText() + ")" +
            (detail.empty() ? "" : ": " + detail));
}

constexpr const char* kMismatch = "the content did not match the hash, so its blocks were dropped";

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

// Forgets every worker of the table whose thread has ended.
template <class W>
void removeEnded(WorkerTable<W>& table) {
  auto guard = table.hold();
  for (uint32_t key : table.keys()) {
    if (table.get(key)->state() == Thread::kEnded) table.remove(key);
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

void WorkerSupervisor::supervise(Pace pace) {
  reapEncoders();
  reapDecoders();
  removeEnded(environment_.uploaderTable());
  reapDownloaders();
  if (pace == Pace::kTick) sleepMs(5);
  startEncoder();
  startDecoders();
  startDownloader();
}

void WorkerSupervisor::reapEncoders() {
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> encoded;
  {
    auto& table = environment_.encoderTable();
    auto guard = table.hold();
    for (uint32_t key : table.keys()) {
      std::shared_ptr<CacheEncoder> encoder = table.get(key);
      if (encoder->state() != Thread::kEnded) continue;
      // The source goes only once its complete entry is safely in the cache.
      if (encoder->resultCode() == 0 && encoder->entryComplete()) {
        encodeFailures_.erase(encoder->sourcePath());
        postEvent("shared " + encoder->label() + " (" + toHex(encoder->digest()) + ")");
        std::error_code ec;
        if (!fs::remove(encoder->sourcePath(), ec)) {
          taskLog("Encoder: ファイル削除失敗 " + encoder->sourcePath() + "\n");
        }
        encoded.emplace_back(encoder->digest(), encoder->size());
      } else if (encoder->resultCode() != 0) {
        taskLog("Encoder: " + encoder->sourcePath() + ": " + encoder->errorMessage());
        noteEncodeFailure(encoder->sourcePath(), encoder->errorMessage());
      }
      table.remove(key);
    }
  }
  for (const auto& [hash, size] : encoded) addOwnKey(hash, size);
}

void WorkerSupervisor::addOwnKey(const std::vector<uint8_t>& hash, uint64_t size) {
  // Searchable at once, rather than from the key task's next round of the node's own keys.
  if (!environment_.hasKeyTable()) return;
  std::optional<CacheHeader> row = environment_.cacheHeaderTable().lookup(hash, size);
  if (!row || !row->isCompleted()) return;
  const Configuration& configuration = environment_.configuration();
  if (auto key = ownKey(*row, configuration)) {
    storeKeys(environment_.keyTable(), {key}, configuration.keyLimit(), taskLog);
    // The neighbours would otherwise learn of it only when they next ask for keys.
    post_(kQueryTaskNumber, Mail(kOfferKeysMail, std::make_shared<KeyBox>(KeyList{key})));
  }
}

void WorkerSupervisor::reapDecoders() {
  auto& list = environment_.downloadList();
  auto& table = environment_.decoderTable();
  bool completed = false;
  std::vector<std::shared_ptr<CacheDecoder>> checked;
  std::vector<std::pair<std::shared_ptr<CacheDecoder>, std::shared_ptr<DownloadItem>>> mismatched;
  {
    auto listGuard = list.hold();
    auto tableGuard = table.hold();
    for (uint32_t key : table.keys()) {
      std::shared_ptr<CacheDecoder> decoder = table.get(key);
      if (decoder->state() != Thread::kEnded) continue;
      auto item = list.find(decoder->hash());
      if (item && item->size() != decoder->fileSize()) item = nullptr;
      if (decoder->checkedWhole()) checked.push_back(decoder);
      if (decoder->contentMismatch()) {
        mismatched.emplace_back(decoder, item);
      } else if (decoder->outputInPlace()) {
        if (item && item->finished() && !item->decoded() && item->size() == decoder->fileSize()) {
          item->setDecoded();
          completed = true;
        }
      } else if (item && item->finished()) {
        // The download stays listed and is written again at the next start (or on request).
        postEvent("Decoder: " + item->name() + ": " + decoder->errorMessage());
      }
      table.remove(key);
    }
  }
  if (completed) saveDownloadList();
  for (const auto& decoder : checked) addOwnKey(decoder->hash(), decoder->fileSize());
  for (const auto& [decoder, item] : mismatched) {
    dropWrongContent(decoder->hash(), decoder->fileSize(), decoder->label(), item);
  }
}

void WorkerSupervisor::dropWrongContent(const std::vector<uint8_t>& hash, uint64_t size,
                                        const std::string& name,
                                        const std::shared_ptr<DownloadItem>& item) {
  // Uploads already under way would go on serving what is not the file.
  removeWorkersOf(environment_.uploaderTable(), hash,
                  [](const Uploader& u) -> std::span<const uint8_t> { return u.hash(); });
  if (environment_.hasKeyTable()) {
    const Configuration& configuration = environment_.configuration();
    environment_.keyTable().removeKey(hash, static_cast<uint32_t>(size), configuration.ownAddress(),
                                      configuration.listeningPort());
  }
  if (!item) {
    postEvent("cache entry failed its check: " + name + " (" + toHex(hash) + "): " + kMismatch);
    return;
  }
  // Every source that served blocks of it rests, as after a bad block: the content cannot tell
  // which of them lied.
  const int64_t now = clock_();
  std::string resting;
  for (const SourceNode& node : item->failCheck()) {
    std::shared_ptr<Distributor> source = item->findSource(node);
    if (!source) continue;
    source->setPriority(0);
    source->setIdle();
    source->backOff(now);
    resting += (resting.empty() ? "; " : ", ") +
               InternetAddress(node.address, node.port).toString() + " rests " +
               std::to_string(source->retryAt() - now) + " s";
  }
  item->resetRequestLimit();
  postDownloadEvent("failed its check", *item,
                    std::string(kMismatch) + " and it is fetched again" + resting);
  // Other holders are looked for again.
  sendSearch(kAddSearchWordMail, item->hashText());
}

void WorkerSupervisor::saveDownloadList() {
  try {
    environment_.downloadList().save(environment_.configuration().downloadListFile());
  } catch (const std::exception& e) {
    taskLog("download list: " + describeException(e));
  }
}

void WorkerSupervisor::noteEncodeFailure(const std::string& path, const std::string& error) {
  std::optional<FileIdentity> identity = identityOf(path);
  if (!identity) {
    // Gone from the folder: nothing is tried again.
    encodeFailures_.erase(path);
    return;
  }
  auto [it, first] = encodeFailures_.try_emplace(path);
  EncodeFailure& failure = it->second;
  const int64_t now = clock_();
  failure.backOff.fail(now);
  failure.identity = *identity;
  if (first || failure.error != error) {
    postEvent("could not share " + path + ": " + error + " (tried again in " +
              std::to_string(failure.backOff.retryAt() - now) + " s)");
  }
  failure.error = error;
}

bool WorkerSupervisor::resting(const std::string& path, int64_t now) {
  auto it = encodeFailures_.find(path);
  if (it == encodeFailures_.end()) return false;
  if (identityOf(path) != it->second.identity) {
    // A changed file may well go through now.
    encodeFailures_.erase(it);
    return false;
  }
  return !it->second.backOff.due(now);
}

void WorkerSupervisor::reapDownloaders() {
  auto& table = environment_.downloaderTable();
  auto& list = environment_.downloadList();
  auto tableGuard = table.hold();
  auto listGuard = list.hold();
  for (uint32_t key : table.keys()) {
    std::shared_ptr<Downloader> downloader = table.get(key);
    if (downloader->state() != Thread::kEnded) continue;
    auto item = list.find(downloader->hash());
    if (!item) {
      taskLog("downloadItem not found: " + toHex(downloader->hash()));
      for (const auto& other : list.values()) taskLog("-- " + other->hashText());
    } else if (item == downloader->item()) {
      // An item removed and added again meanwhile is a new one, with nothing to settle.
      settle(*item, *downloader);
    }
    table.remove(key);
  }
}

void WorkerSupervisor::settle(DownloadItem& item, const Downloader& downloader) {
  std::shared_ptr<Distributor> source = item.findSource(downloader.source());
  item.releaseUser();
  if (!source) return;
  if (source->inUse()) source->release();
  const int64_t now = clock_();
  source->setPriority(source->priority() + static_cast<int32_t>(downloader.blocksReceived()));
  switch (downloader.outcome()) {
    case Downloader::kComplete: {
      source->setActive();
      source->clearBackOff();
      source->setPriority(source->priority() + 1);
      item.doubleRequestLimit();
      auto node = std::make_shared<NodeDetails>(
          InternetAddress(downloader.source().address, downloader.source().port));
      post_(kNodeTaskNumber, Mail(kNodeDetailsMail, node));
      break;
    }
    case Downloader::kRefused:
      // A refusal or a bad block: the source rests, longer each time, but is not given up on,
      // or one bad block from the only source would stall the download for good.
      source->setPriority(0);
      source->setIdle();
      source->backOff(now);
      item.resetRequestLimit();
      break;
    case Downloader::kPeerFull:
      source->setWaiting();
      source->setPriority(source->priority() - 1);
      source->setDeadline(10, now);
      item.resetRequestLimit();
      break;
    default:
      source->setWaiting();
      source->setDeadline(10, now);
      source->setPriority(source->priority() - 5);
      if (source->priority() == 0) {
        source->setIdle();
        source->backOff(now);
      }
      item.resetRequestLimit();
      break;
  }
}

void WorkerSupervisor::startDownloader() {
  auto& table = environment_.downloaderTable();
  auto& list = environment_.downloadList();
  const Configuration& configuration = environment_.configuration();
  auto tableGuard = table.hold();
  auto listGuard = list.hold();
  const int64_t running = table.count();
  if (running >= int64_t{configuration.downloadLimit()} + environment_.uploaderTable().count()) {
    return;
  }
  std::vector<std::shared_ptr<Downloader>> downloaders = table.values();
  auto targeted = [&](const SourceNode& node) {
    for (const auto& d : downloaders) {
      if (d->state() != Thread::kEnded && d->source() == node) return true;
    }
    return false;
  };
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  for (const auto& item : list.values()) {
    if (item->finished() || item->blockCount() == 0) continue;
    // More blocks than a cache entry can record (a size read from the list file): no block of
    // it can be kept, and its bitmap would fail the whole pass, and with it the control task.
    if (blockCountOf(item->size()) > kMaxBlocks) continue;
    // Blocks still wanted: not in the cache, and not being fetched by a running downloader.
    BlockBitmap wanted;
    {
      auto indexGuard = index.hold();
      if (auto row = index.lookup(item->hash(), item->size())) wanted = row->bitmap;
    }
    for (const auto& d : downloaders) {
      if (d->state() == Thread::kEnded || d->hash() != item->hash() ||
          d->item()->size() != item->size()) {
        continue;
      }
      const DownloadFile& run = d->downloadFile();
      for (uint64_t n = run.firstBlock; n < uint64_t{run.firstBlock} + run.blockCount; ++n) {
        if (n < kMaxBlocks) wanted.set(n);
      }
    }
    BlockBitmap::Ranges ranges = wanted.missingRanges(item->size());
    if (ranges.empty()) continue;

    // After its file failed a check, a download takes its blocks from one source at a time,
    // the one that served this attempt so far while it can: a file made by one source alone
    // names the liar, should it fail again.
    const bool oneSource = item->checkFailures() > 0;
    if (oneSource && std::any_of(downloaders.begin(), downloaders.end(), [&](const auto& d) {
          return d->state() != Thread::kEnded && d->hash() == item->hash();
        })) {
      continue;
    }
    std::vector<std::shared_ptr<Distributor>> sources = item->sources();
    std::stable_sort(sources.begin(), sources.end(),
                     [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
    if (oneSource) {
      const std::vector<SourceNode> served = item->servedBy();
      std::stable_partition(sources.begin(), sources.end(), [&](const auto& source) {
        return std::find(served.begin(), served.end(), source->owner()) != served.end();
      });
    }
    std::shared_ptr<Distributor> chosen;
    uint32_t usable = 0;
    const int64_t now = clock_();
    for (const auto& source : sources) {
      bool fresh = source->priority() == Distributor::kFreshPriority;
      bool ready = fresh || source->isActive(now) || source->retryDue(now);
      if (source->inUse() || !ready || targeted(source->owner())) continue;
      ++usable;
      if (!chosen) chosen = source;
    }
    if (!chosen) continue;

    // The missing blocks are shared out among the sources that can serve now, so that a file
    // held by several nodes is fetched from all of them.
    uint64_t missing = 0;
    for (const auto& [first, end] : ranges) missing += end - first;
    uint64_t share = oneSource ? missing : (missing + usable - 1) / usable;
    uint32_t first = ranges.front().first;
    uint64_t count = std::min<uint64_t>(ranges.front().second - first, item->requestLimit());
    count = std::max<uint64_t>(1, std::min(count, share));

    // The index's lock was let go above: the key table comes before it in the lock order.
    std::optional<KeyFacts> facts;
    if (environment_.hasKeyTable()) {
      KeyList keys = environment_.keyTable().searchHash(item->hash(), 1);
      if (!keys.empty()) {
        facts = KeyFacts{keys.front()->name(), static_cast<uint32_t>(keys.front()->mtime()),
                         keys.front()->ref_block()};
      }
    }
    chosen->acquire();
    item->addUser();
    auto file = std::make_shared<DownloadFile>(item->hash(), static_cast<uint32_t>(item->size()),
                                               first, static_cast<uint32_t>(count));
    auto downloader =
        std::make_shared<Downloader>(environment_, item, file, chosen->owner(), resource_, facts);
    downloader->start();
    table.add(downloader->workerNumber(), downloader);
    return;
  }
}

void WorkerSupervisor::fileRequest(const ReceivedCommand& received) {
  const std::shared_ptr<Connection>& link = received.connection();
  if (!link) return;
  ConnectionTable& table = environment_.connectionTableC();
  {
    auto tableGuard = table.hold();
    if (!table.holds(link)) {
      // Blocks travel on incoming transfer links only. Any other link stays with the task
      // that reads it, which may be doing so right now: it is neither closed nor served here.
      link->clearBusy();
      return;
    }
  }
  std::optional<NyFileRequest> request;
  try {
    request.emplace(received.command());
  } catch (const NyBadCommand&) {
    // The command is dropped; the link goes back to being polled rather than stay busy.
    link->clearBusy();
    throw;
  }
  if (!environment_.cacheHeaderTable().holdsChecked(request->hash())) {
    // Only a file known whole and right is served: the blocks of a download under way, or of
    // one not checked yet, may not be the file. The link goes, with NyClose.
    auto tableGuard = table.hold();
    if (table.holds(link)) table.remove(link->key());
    return;
  }
  auto& uploaders = environment_.uploaderTable();
  auto guard = uploaders.hold();
  if (uploaders.count() >=
      static_cast<uint32_t>(std::max(0, environment_.configuration().uploadLimit()))) {
    // Refused: the link leaves its table, which closes it, instead of staying there busy.
    auto tableGuard = table.hold();
    // The refusal is the link's last word; closing it sends nothing more. The link goes in
    // any case.
    NyConnectedLimitation refusal;
    link->closeQuietly(&refusal);
    if (table.holds(link)) table.remove(link->key());
    return;
  }
  auto uploader = std::make_shared<Uploader>(environment_, resource_,
                                             std::make_shared<UploadFile>(*request), link);
  uploader->start();
  uploaders.add(uploader->workerNumber(), uploader);
}

void WorkerSupervisor::startEncoder() {
  auto& table = environment_.encoderTable();
  auto guard = table.hold();
  if (!table.empty(true)) return;
  if (encodeQueue_.empty()) {
    const std::string& folder = environment_.configuration().uploadFolder();
    const int64_t now = clock_();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::error_code typeError;
      if (entry.is_directory(typeError)) continue;
      std::string path = folder + "/" + entry.path().filename().string();
      if (!resting(path, now)) encodeQueue_.push(std::move(path));
    }
    // Files taken out of the folder are forgotten.
    std::erase_if(encodeFailures_, [](const auto& entry) {
      std::error_code gone;
      return !fs::exists(entry.first, gone);
    });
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
    // An empty file that is not the hash never will be: it is not put together again.
    if (item->blockCount() == 0 && item->checkFailures() > 0) continue;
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
  postDownloadEvent("complete", *item);
  sendSearch(kRemoveSearchWordMail, item->hashText());
  item->setFinished();
  // The index row says so too, as not yet checked: the decoder checks the whole file, and only
  // then is the entry complete, announced and shared on.
  CacheHeaderTable& index = environment_.cacheHeaderTable();
  auto guard = index.hold();
  if (auto row = index.lookup(item->hash(), item->size())) {
    CacheHeader& header = *row;
    uint32_t blocks = item->blockCount();
    if (!header.hasEveryBlock() && header.bitmap.count(blocks) == blocks) {
      header.completed = CacheHeader::kUnchecked;
      index.update(header);
    }
  } else if (item->size() == 0) {
    // An empty file has no block to fetch; its entry holds every block as soon as it exists.
    CacheHeader header =
        createCacheEntry(environment_, item->hash(), 0, item->name(), std::nullopt);
    header.completed = CacheHeader::kUnchecked;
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

bool WorkerSupervisor::keyServes(DownloadItem& item, const NyKeyInformation& key) {
  // Without a link a key of another size is simply not the file the user chose.
  if (!item.fromLink()) return item.size() == key.size();
  std::string why;
  const std::string name = item.name();
  if (key.size() != item.size()) {
    why = "its size " + std::to_string(key.size()) + " is not the link's " +
          std::to_string(item.size());
  } else if (!name.empty() && key.name() != name) {
    why = "its name " + key.name() + " is not the link's";
  } else {
    return true;
  }
  const std::string holder = key.keyEndpoint().toString();
  if (item.noteRefusal(holder + " " + why)) {
    postDownloadEvent("refused a key", item, "the key from " + holder + " does not fit: " + why);
  }
  return false;
}

void WorkerSupervisor::attachKeys(const KeyList& keys) {
  if (!environment_.hasDownloadList()) return;
  auto& list = environment_.downloadList();
  auto guard = list.hold();
  for (const auto& key : keys) {
    if (isOwnKey(*key)) continue;
    auto item = list.find(key->hash());
    if (!item || item->finished() || !keyServes(*item, *key)) continue;
    item->addSource(SourceNode{key->key_address(), key->key_port()});
  }
}

void WorkerSupervisor::addDownload(const std::shared_ptr<DownloadItem>& item) {
  auto& list = environment_.downloadList();
  {
    auto guard = list.hold();
    if (list.find(item->hash())) return;
    // A longer list would not be read back whole at the next start.
    if (list.count() >= kMaxDownloadListItems) {
      postDownloadEvent("not added", *item,
                        "the download list holds " + std::to_string(kMaxDownloadListItems) +
                            " downloads already");
      return;
    }
    if (environment_.hasKeyTable()) {
      for (const auto& key : environment_.keyTable().searchHash(item->hash(), 0xFFFFFFFF)) {
        if (isOwnKey(*key) || !keyServes(*item, *key)) continue;
        item->fillName(key->name());
        item->addSource(SourceNode{key->key_address(), key->key_port()});
      }
    }
    CacheHeaderTable& index = environment_.cacheHeaderTable();
    {
      auto indexGuard = index.hold();
      if (auto row = index.lookup(item->hash(), item->size())) {
        CacheHeader& header = *row;
        item->mergeBitmap(header.bitmap);
        if (!item->name().empty() && item->name() != header.name) {
          header.name = item->name();
          index.update(header);
        }
      }
    }
    list.addItem(item);
  }
  saveDownloadList();
  postDownloadEvent("added", *item);
  sendSearch(kAddSearchWordMail, item->hashText());
}

void WorkerSupervisor::decodeNow(const std::shared_ptr<DownloadItem>& item) {
  decodeQueue_.push(item);
}

void WorkerSupervisor::removeDownload(const std::shared_ptr<DownloadItem>& item) {
  removeWorkersOf(environment_.downloaderTable(), item->hash(),
                  [](const Downloader& d) -> std::span<const uint8_t> { return d.hash(); });
  environment_.downloadList().remove(item->hashText());
  saveDownloadList();
  // After the save, as for an addition: a stop after this line keeps the removal.
  postDownloadEvent("removed", *item);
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
  const Configuration& configuration = environment_.configuration();
  {
    CacheHeaderTable& index = environment_.cacheHeaderTable();
    auto guard = index.hold();
    if (index.exists(hash, item->size())) index.remove(hash, item->size());
    // The block file is named by the hash alone: an entry of the same hash with another size
    // (a key may claim any size) still has its blocks there.
    if (!index.existsHash(hash)) {
      removeBlockDatabase(cacheFilePath(configuration.cacheFolder(), hash));
    }
  }
  // The node no longer holds the file: its key goes now rather than live on for half an hour.
  // Taken after the index row is gone and outside the index's lock: the key task reads the
  // index for the node's own keys under the key table's lock.
  if (environment_.hasKeyTable()) {
    environment_.keyTable().removeKey(hash, static_cast<uint32_t>(item->size()),
                                      configuration.ownAddress(), configuration.listeningPort());
  }
}

}  // namespace mivel
