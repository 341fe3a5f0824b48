// The Environment's tables are built and closed here, with the task that builds the engine,
// because only this end of the stack knows every table's class.
#include "runtime/Environment.h"

#include <filesystem>

#include "cache/CacheDecoder.h"
#include "cache/CacheEncoder.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "cache/Downloader.h"
#include "cache/Uploader.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "runtime/Log.h"
#include "runtime/Numbers.h"
#include "runtime/SemaphoreResource.h"
#include "runtime/WorkerTable.h"
#include "search/KeyTable.h"
#include "values/Configuration.h"

namespace mivel {

namespace {
constexpr const char* kKeyTableFile = "keytable.db";
}  // namespace

void Environment::initialize(SemaphoreResource& locks,
                             std::shared_ptr<Configuration> configuration) {
  initialized_ = true;
  configuration_ = std::move(configuration);
  keyTable_ = std::make_shared<KeyTable>(kKeyTableFile, locks, kKeyTableLock);
  nodeTable_ = std::make_shared<NodeTable>(locks, kNodeTableLock);
  connectionTableA_ = std::make_shared<ConnectionTable>(locks, kConnectionTableALock);
  connectionTableB_ = std::make_shared<ConnectionTable>(locks, kConnectionTableBLock);
  connectionTableC_ = std::make_shared<ConnectionTable>(locks, kConnectionTableCLock);
  connectionTableD_ = std::make_shared<ConnectionTable>(locks, kConnectionTableDLock);
  connectionTableA_->setEventName("upstream");
  connectionTableB_->setEventName("downstream");
  uploaderTable_ = std::make_shared<WorkerTable<Uploader>>(locks, kUploaderTableLock);
  downloaderTable_ = std::make_shared<WorkerTable<Downloader>>(locks, kDownloaderTableLock);
  encoderTable_ = std::make_shared<WorkerTable<CacheEncoder>>(locks, kEncoderTableLock);
  decoderTable_ = std::make_shared<WorkerTable<CacheDecoder>>(locks, kDecoderTableLock);
  downloadList_ = std::make_shared<DownloadList>(locks, kDownloadListLock);
  // The user drops files into the upload folder and finds them in the download folder, and the
  // cache index lives in the cache folder: all are there from the first run on.
  for (const std::string& folder :
       {configuration_->uploadFolder(), configuration_->downloadFolder(),
        configuration_->cacheFolder()}) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) taskLog("folder " + folder + ": " + made.message());
  }
  cacheHeaderTable_ = std::make_shared<CacheHeaderTable>(configuration_->indexDatabasePath(), locks,
                                                         kCacheHeaderTableLock);
}

void Environment::close() {
  if (!initialized_) return;
  initialized_ = false;
  // Stopping a worker lets it finish its way out: blocks received are merged and recorded.
  if (uploaderTable_) uploaderTable_->clear();
  if (downloaderTable_) downloaderTable_->clear();
  if (encoderTable_) encoderTable_->clear();
  if (decoderTable_) decoderTable_->clear();
  if (keyTable_) keyTable_->close();
  if (nodeTable_) nodeTable_->close();
  // Closing a link table sends every peer NyClose.
  for (auto* table :
       {&connectionTableA_, &connectionTableB_, &connectionTableC_, &connectionTableD_}) {
    if (*table) (*table)->close();
  }
  if (cacheHeaderTable_) cacheHeaderTable_->close();
  if (downloadList_) downloadList_->close();
  uploaderTable_.reset();
  downloaderTable_.reset();
  encoderTable_.reset();
  decoderTable_.reset();
  keyTable_.reset();
  cacheHeaderTable_.reset();
  downloadList_.reset();
  nodeTable_.reset();
  connectionTableA_.reset();
  connectionTableB_.reset();
  connectionTableC_.reset();
  connectionTableD_.reset();
}

}  // namespace mivel
