#include "ui/EngineTables.h"

#include <filesystem>

#include "cache/CacheDecoder.h"
#include "cache/CacheEncoder.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "cache/Downloader.h"
#include "cache/Uploader.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "runtime/Environment.h"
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

void buildEngineTables(Environment& environment, SemaphoreResource& locks,
                       std::shared_ptr<Configuration> configuration) {
  environment.setInitialized(true);
  const Configuration& settings = *configuration;
  environment.setConfiguration(configuration);
  environment.setKeyTable(std::make_shared<KeyTable>(kKeyTableFile, locks, kKeyTableLock));
  environment.setNodeTable(std::make_shared<NodeTable>(locks, kNodeTableLock));
  auto upstream = std::make_shared<ConnectionTable>(locks, kConnectionTableALock);
  auto downstream = std::make_shared<ConnectionTable>(locks, kConnectionTableBLock);
  upstream->setEventName("upstream");
  downstream->setEventName("downstream");
  environment.setConnectionTables(upstream, downstream,
                                  std::make_shared<ConnectionTable>(locks, kConnectionTableCLock),
                                  std::make_shared<ConnectionTable>(locks, kConnectionTableDLock));
  environment.setWorkerTables(
      std::make_shared<WorkerTable<Uploader>>(locks, kUploaderTableLock),
      std::make_shared<WorkerTable<Downloader>>(locks, kDownloaderTableLock),
      std::make_shared<WorkerTable<CacheEncoder>>(locks, kEncoderTableLock),
      std::make_shared<WorkerTable<CacheDecoder>>(locks, kDecoderTableLock));
  environment.setDownloadList(std::make_shared<DownloadList>(locks, kDownloadListLock));
  // The user drops files into the upload folder and finds them in the download folder, and the
  // cache index lives in the cache folder: all are there from the first run on.
  for (const std::string& folder :
       {settings.uploadFolder(), settings.downloadFolder(), settings.cacheFolder()}) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) taskLog("folder " + folder + ": " + made.message());
  }
  environment.setCacheHeaderTable(std::make_shared<CacheHeaderTable>(
      settings.indexDatabasePath(), locks, kCacheHeaderTableLock));
}

void closeEngineTables(Environment& environment) {
  if (!environment.initialized()) return;
  environment.setInitialized(false);
  // Closed while the environment still holds them: a stopping worker finishes its way out
  // through the tables, merging and recording the blocks it received.
  const Environment::Tables& t = environment.tables();
  if (t.uploaderTable) t.uploaderTable->clear();
  if (t.downloaderTable) t.downloaderTable->clear();
  if (t.encoderTable) t.encoderTable->clear();
  if (t.decoderTable) t.decoderTable->clear();
  if (t.keyTable) t.keyTable->close();
  if (t.nodeTable) t.nodeTable->close();
  // Closing a link table sends every peer NyClose.
  for (const auto& table :
       {t.connectionTableA, t.connectionTableB, t.connectionTableC, t.connectionTableD}) {
    if (table) table->close();
  }
  if (t.cacheHeaderTable) t.cacheHeaderTable->close();
  if (t.downloadList) t.downloadList->close();
  environment.clearTables();
}

}  // namespace mivel
