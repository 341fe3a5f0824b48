// The user-interface task's side of the download list: the file it persists in, and the requests
// it sends the control task.
#include <filesystem>
#include <memory>

#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "runtime/Environment.h"
#include "ui/UserInterfaceTask.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace mivel {

void UserInterfaceTask::loadDownloadList() {
  Environment& env = environment();
  if (!env.hasDownloadList() || !env.hasCacheHeaderTable()) return;
  const std::string& file = env.configuration().downloadListFile();
  // A first run has no list yet.
  if (!std::filesystem::exists(file)) return;
  std::vector<DownloadRecord> records;
  try {
    records = readDownloadRecords(file);
  } catch (const Exception&) {
    // The list starts empty and the next save replaces the file: keep what the user had.
    std::error_code ec;
    std::filesystem::copy_file(file, file + ".bad",
                               std::filesystem::copy_options::overwrite_existing, ec);
    log("download list unreadable, kept as " + file + ".bad");
    throw;
  }
  CacheHeaderTable& index = env.cacheHeaderTable();
  for (const DownloadRecord& record : records) {
    auto item = std::make_shared<DownloadItem>(record.hash, record.size, record.name);
    {
      auto guard = index.hold();
      if (auto row = index.lookup(record.hash, record.size)) item->mergeBitmap(row->bitmap);
    }
    env.downloadList().addItem(std::move(item));
  }
}

void UserInterfaceTask::saveDownloadList() {
  Environment& env = environment();
  env.downloadList().save(env.configuration().downloadListFile());
}

void UserInterfaceTask::saveDownloadListOnTimer() {
  if (!engineBuilt() || !environment().hasDownloadList()) return;
  downloadListSave_.run([this] { saveDownloadList(); });
}

void UserInterfaceTask::addDownload(std::shared_ptr<DownloadItem> item) {
  request(kControlTaskNumber, Mail(kAddDownloadMail, std::move(item)));
}

void UserInterfaceTask::decodeNow(std::shared_ptr<DownloadItem> item) {
  request(kControlTaskNumber, Mail(kDecodeNowMail, std::move(item)));
}

void UserInterfaceTask::removeDownload(std::shared_ptr<DownloadItem> item) {
  request(kControlTaskNumber, Mail(kRemoveDownloadMail, std::move(item)));
}

void UserInterfaceTask::removeDownloadWithData(std::shared_ptr<DownloadItem> item) {
  request(kControlTaskNumber, Mail(kRemoveDownloadWithDataMail, std::move(item)));
}

}  // namespace mivel
