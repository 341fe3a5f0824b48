#include "values/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/FileError.h"
#include "platform/FileSync.h"
#include "platform/Hex.h"
#include "runtime/Log.h"
#include "values/STTReader.h"

namespace mivel {

namespace {

constexpr const char* kIndentation = "t";

STTListPtr leaf(const std::string& name, int64_t value) {
  return std::make_shared<STTLeaf>(0, name, std::make_shared<VLong>(value));
}

STTListPtr leaf(const std::string& name, const std::string& text) {
  return std::make_shared<STTLeaf>(0, name, std::make_shared<VString>(text));
}

// Links the elements as the children of node, in order.
void adoptAll(const STTListPtr& node, const std::vector<STTListPtr>& children) {
  if (children.empty()) return;
  node->setChild(children.front());
  for (size_t i = 1; i < children.size(); ++i) children[i - 1]->append(children[i]);
}

// Replaces the file with the tree as a whole: written beside it, flushed, then renamed over it,
// so that a write cut short (a full disk, a crash) leaves the previous file as it was.
void replaceFile(const STTList& root, const std::string& fileName) {
  const std::string working = fileName + ".tmp";
  try {
    stt::write(root, kIndentation, working);
    syncFile(working);
    if (std::rename(working.c_str(), fileName.c_str()) != 0) {
      throw FileError("cannot replace " + fileName + ": " + std::strerror(errno));
    }
  } catch (...) {
    std::remove(working.c_str());
    throw;
  }
  try {
    syncParentFolder(fileName);
  } catch (const FileError&) {
    // The new file is in place; only its durability across a crash is less certain.
  }
}

}  // namespace

void loadSettings(Configuration& configuration, const std::string& fileName, std::ostream* echo) {
  auto root = stt::read(fileName, kIndentation);
  configuration.setListeningPort(static_cast<uint16_t>(root->find("port")->toLong()));
  configuration.setLineSpeed(static_cast<int32_t>(root->find("speed")->toLong()));
  STTListPtr group = root->find("group");
  for (size_t i = 0; i < 3; ++i) configuration.setKeyword(i, group->childAt(i)->toString());
  configuration.setDownloadFolder(root->find("DownloadFolder")->toString());
  configuration.setUploadFolder(root->find("UploadFolder")->toString());
  configuration.setCacheFolder(root->find("CacheFolder")->toString());
  // Ours alone, and optional: a file without it keeps the usual single walk.
  if (STTListPtr links = root->search("QueryLinks")) {
    configuration.setQueryLinks(static_cast<int32_t>(links->toLong()));
  }
  // Files written before the web server existed have no such line: it stays off.
  if (STTListPtr http = root->search("http")) configuration.setHttp(http->toString());
  if (echo != nullptr) {
    *echo << configuration.downloadFolder() << "\n"
          << configuration.uploadFolder() << "\n"
          << configuration.cacheFolder() << "\n";
  }
}

void saveSettings(const Configuration& configuration, const std::string& fileName) {
  auto root = std::make_shared<STTNode>(0, "root");
  auto mivel = std::make_shared<STTNode>(0, "mivel");
  auto basic = std::make_shared<STTNode>(0, "basic config");
  auto group = std::make_shared<STTNode>(0, "group");
  root->setChild(mivel);
  mivel->setChild(basic);
  adoptAll(group, {leaf("_", configuration.keyword(0)), leaf("_", configuration.keyword(1)),
                   leaf("_", configuration.keyword(2))});
  std::vector<STTListPtr> leaves = {
      leaf("port", configuration.listeningPort()), leaf("speed", configuration.lineSpeed()),
      group, leaf("DownloadFolder", configuration.downloadFolder()),
      leaf("UploadFolder", configuration.uploadFolder()),
      leaf("CacheFolder", configuration.cacheFolder())};
  // Written only when changed, so that a file with the usual values stays as any node writes it.
  if (configuration.queryLinks() != Configuration::kDefaultQueryLinks) {
    leaves.push_back(leaf("QueryLinks", configuration.queryLinks()));
  }
  // Only a node that uses the web server has the line, so other files stay as they were.
  if (!configuration.http().empty()) leaves.push_back(leaf("http", configuration.http()));
  adoptAll(basic, leaves);
  replaceFile(*root, fileName);
}

std::vector<DownloadRecord> readDownloadRecords(const std::string& fileName) {
  auto root = stt::read(fileName, kIndentation);
  std::vector<DownloadRecord> records;
  for (const STTListPtr& item : root->findAll("Item")) {
    // One damaged item costs that item only, not the whole list (which the next save would
    // then write over).
    DownloadRecord record;
    try {
      std::string hashText = item->find("hash")->toString();
      try {
        record.hash = fromHex(hashText);
      } catch (const HexDecodeError&) {
      }
      if (record.hash.size() != 16) {
        taskLog("download list: item with a bad hash skipped: " + hashText);
        continue;
      }
      record.size = static_cast<uint64_t>(item->find("size")->toLong());
      record.name = item->find("name")->toString();
    } catch (const Exception& e) {
      taskLog("download list: item of line " + std::to_string(item->line()) +
              " skipped: " + describeException(e));
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

void writeDownloadRecords(const std::vector<DownloadRecord>& records, const std::string& fileName) {
  auto root = std::make_shared<STTNode>(0, "root");
  auto list = std::make_shared<STTNode>(0, "Download Items");
  root->setChild(list);
  std::vector<STTListPtr> items;
  for (const DownloadRecord& record : records) {
    auto item = std::make_shared<STTNode>(0, "Item");
    adoptAll(item, {leaf("hash", toHex(record.hash)),
                    leaf("size", static_cast<int64_t>(record.size)), leaf("name", record.name)});
    items.push_back(item);
  }
  adoptAll(list, items);
  replaceFile(*root, fileName);
}

}  // namespace mivel
