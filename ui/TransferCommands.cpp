#include "ui/TransferCommands.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheDecoder.h"
#include "cache/CacheEncoder.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "cache/Downloader.h"
#include "cache/Uploader.h"
#include "platform/Hex.h"
#include "runtime/Environment.h"
#include "runtime/WorkerTable.h"
#include "search/KeyTable.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// printf's "%s" and "%%" for one text value.
std::string format(const char* pattern, const std::string& value) {
  std::string text;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      text += value;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      text += '%';
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

std::string rate(uint32_t bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", bytesPerSecond / 1024.0);
  return text;
}

// The 16 bytes of a hash given as 32 hexadecimal digits (a leading "%" is allowed).
std::optional<std::vector<uint8_t>> parseHash(std::string text) {
  if (!text.empty() && text[0] == '%') text.erase(0, 1);
  if (text.size() != 32) return std::nullopt;
  try {
    return fromHex(text);
  } catch (const HexDecodeError&) {
    return std::nullopt;
  }
}

// The cache entry of a hash, whatever its size.
std::optional<CacheHeader> findEntry(Environment& env, const std::vector<uint8_t>& hash) {
  for (CacheHeader& header : env.cacheHeaderTable().search("*", kNoLimit)) {
    if (header.hash == hash) return header;
  }
  return std::nullopt;
}

// The download item of a hash: the list's own, or one made from the cache entry.
std::shared_ptr<DownloadItem> itemFor(Environment& env, const std::vector<uint8_t>& hash) {
  if (auto item = env.downloadList().find(hash)) return item;
  if (auto header = findEntry(env, hash)) {
    return std::make_shared<DownloadItem>(hash, header->size, header->name);
  }
  return nullptr;
}

// Names come from other nodes: control characters would forge lines on the console.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

uint32_t completion(const CacheHeader& header) {
  uint64_t blocks = blockCountOf(header.size);
  if (blocks == 0) return header.isCompleted() ? 100 : 0;
  return static_cast<uint32_t>(header.bitmap.count(std::min<uint64_t>(blocks, kMaxBlocks)) * 100 /
                               blocks);
}

template <class W>
void listWorkers(WorkerTable<W>& table, std::ostream& out) {
  for (const auto& worker : table.values()) {
    out << worker->typeName() << "\t" << printable(worker->label()) << "\t"
        << format("%s%%", std::to_string(worker->percent())) << "\t" << rate(worker->speed())
        << "\n";
  }
}

}  // namespace

void registerTransferCommands(Console& console, UserInterfaceTask& ui) {
  auto running = [&ui](std::ostream& out) {
    if (ui.engineBuilt() && ui.environment().hasDownloadList()) return true;
    out << "the engine is not running\n";
    return false;
  };
  auto hashArgument = [](const Console::Arguments& args,
                         std::ostream& out) -> std::optional<std::vector<uint8_t>> {
    std::optional<std::vector<uint8_t>> hash;
    if (args.size() == 1) hash = parseHash(args[0]);
    if (!hash) out << "give the file's hash as 32 hexadecimal digits\n";
    return hash;
  };

  console.add("download", "download HASH        download the file a found key names",
              [&ui, running, hashArgument](const Console::Arguments& args, std::ostream& out) {
                if (!running(out)) return;
                auto hash = hashArgument(args, out);
                if (!hash) return;
                KeyList keys = ui.environment().keyTable().searchHash(*hash, kNoLimit);
                if (keys.empty()) {
                  out << "no key for " << toHex(*hash) << " (search for it first)\n";
                  return;
                }
                const auto& key = keys.front();
                ui.addDownload(std::make_shared<DownloadItem>(*hash, key->size(), key->name()));
                out << "download " << toHex(*hash) << " " << printable(key->name()) << "\n";
              });

  console.add("downloads",
              "downloads            the download list: hash, name, size, sources, state, blocks",
              [&ui, running](const Console::Arguments&, std::ostream& out) {
                if (!running(out)) return;
                auto& list = ui.environment().downloadList();
                std::vector<std::shared_ptr<DownloadItem>> items = list.values();
                for (const auto& item : items) {
                  const char* state = item->inUse() ? "DL中" : item->finished() ? "完了" : "待機";
                  out << item->hashText() << "\t" << printable(item->name()) << "\t" << item->size()
                      << "\t" << item->sourceCount() << "\t" << state << "\t"
                      << item->presentBlocks() << "/" << item->blockCount() << "\n";
                }
                out << "-- " << items.size() << " downloads\n";
              });

  console.add("cache",
              "cache [WORDS]        cache entries (matching the words): hash, name, size, "
              "completion, referred blocks",
              [&ui, running](const Console::Arguments& args, std::ostream& out) {
                if (!running(out)) return;
                std::string words;
                for (const auto& word : args) words += (words.empty() ? "" : " ") + word;
                if (words.empty()) words = "*";
                auto entries = ui.environment().cacheHeaderTable().search(words, kNoLimit);
                for (const CacheHeader& header : entries) {
                  out << toHex(header.hash) << "\t" << printable(header.name) << "\t" << header.size
                      << "\t" << format("%s%%", std::to_string(completion(header))) << "\t"
                      << header.referred_count << "\n";
                }
                out << "-- " << entries.size() << " entries\n";
              });

  console.add("tasks",
              "tasks                running transfers: type, target, progress, rate (KB/s)",
              [&ui, running](const Console::Arguments&, std::ostream& out) {
                if (!running(out)) return;
                Environment& env = ui.environment();
                listWorkers(env.uploaderTable(), out);
                listWorkers(env.downloaderTable(), out);
                listWorkers(env.decoderTable(), out);
                listWorkers(env.encoderTable(), out);
                out << "-- end of tasks\n";
              });

  console.add("decode", "decode HASH          write the cached file into the download folder now",
              [&ui, running, hashArgument](const Console::Arguments& args, std::ostream& out) {
                if (!running(out)) return;
                auto hash = hashArgument(args, out);
                if (!hash) return;
                auto item = itemFor(ui.environment(), *hash);
                if (!item) {
                  out << "nothing cached for " << toHex(*hash) << "\n";
                  return;
                }
                ui.decodeNow(item);
                out << "decode " << toHex(*hash) << "\n";
              });

  console.add("remove", "remove HASH          remove a download (the cached blocks stay)",
              [&ui, running, hashArgument](const Console::Arguments& args, std::ostream& out) {
                if (!running(out)) return;
                auto hash = hashArgument(args, out);
                if (!hash) return;
                auto item = ui.environment().downloadList().find(*hash);
                if (!item) {
                  out << "no download " << toHex(*hash) << "\n";
                  return;
                }
                ui.removeDownload(item);
                out << "remove " << toHex(*hash) << "\n";
              });

  console.add("purge", "purge HASH           remove a download and its cached data",
              [&ui, running, hashArgument](const Console::Arguments& args, std::ostream& out) {
                if (!running(out)) return;
                auto hash = hashArgument(args, out);
                if (!hash) return;
                auto item = itemFor(ui.environment(), *hash);
                if (!item) {
                  out << "nothing known of " << toHex(*hash) << "\n";
                  return;
                }
                if (ui.environment().downloadList().find(*hash)) ui.removeDownload(item);
                ui.removeDownloadWithData(item);
                out << "purge " << toHex(*hash) << "\n";
              });
}

}  // namespace mivel
