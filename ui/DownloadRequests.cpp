// The user-interface task's side of the download list: the file it persists in, and the requests
// it sends the control task.
#include <filesystem>
#include <memory>

#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "platform/StateFile.h"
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
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return;
  // What cannot be read whole, or holds what the next save would not write back, goes aside
  // before that save replaces it: the user's list is never lost to a rewrite.
  DownloadListFile list;
  std::string damage;
  try {
    list = readDownloadList(file);
    if (list.damageCount > 0) damage = "is damaged (" + list.damageText() + ")";
  } catch (const Exception& e) {
    damage = whyUnreadable(e);
  }
  CacheHeaderTable& index = env.cacheHeaderTable();
  for (const DownloadRecord& record : list.records) {
    auto item = std::make_shared<DownloadItem>(record.hash, record.size, record.name);
    item->setFromLink(record.fromLink);
    {
      auto guard = index.hold();
      if (auto row = index.lookup(record.hash, record.size)) item->mergeBitmap(row->bitmap);
    }
    env.downloadList().addItem(std::move(item));
  }
  if (damage.empty()) return;
  const size_t items = list.records.size();
  const std::string text = setAsideAndTell(file, damage) + "; " + std::to_string(items) +
                           (items == 1 ? " download" : " downloads") + " taken from it";
  log(text);
  throw Exception(text);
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
