#include "ui/TransferCommands.h"

#include <optional>
#include <string>
#include <vector>

#include "cache/DownloadList.h"
#include "platform/Hex.h"
#include "runtime/Environment.h"
#include "ui/ConsoleUserInterfaceTask.h"
#include "ui/DownloadActions.h"
#include "ui/Rows.h"
#include "ui/TextFormat.h"

namespace mivel {

namespace {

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

// The download item of a hash in the download list.
std::shared_ptr<DownloadItem> listedItem(Environment& env, const std::vector<uint8_t>& hash) {
  return env.downloadList().find(hash);
}

std::shared_ptr<DownloadItem> itemFor(Environment& env, const std::vector<uint8_t>& hash) {
  return downloadItemFor(env, hash);
}

}  // namespace

void registerTransferCommands(Console& console, ConsoleUserInterfaceTask& ui) {
  auto running = [&ui](std::ostream& out) { return ui.engineRunning(out); };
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
                auto item = downloadItemFromKey(ui.environment(), *hash);
                if (!item) {
                  out << "no key for " << toHex(*hash) << " (search for it first)\n";
                  return;
                }
                ui.addDownload(item);
                out << "download " << toHex(*hash) << " " << printableText(item->name()) << "\n";
              });

  console.add("downloads",
              "downloads            the download list: hash, name, size, sources, state, blocks",
              [&ui, running](const Console::Arguments&, std::ostream& out) {
                if (!running(out)) return;
                std::vector<DownloadRow> rows = downloadRows(ui.environment());
                for (const DownloadRow& row : rows) {
                  out << row.hashText << "\t" << printableText(row.name) << "\t" << row.size
                      << "\t" << row.sources << "\t" << downloadStateText(row.state) << "\t"
                      << row.receivedBlocks << "/" << row.totalBlocks << "\n";
                }
                out << "-- " << rows.size() << " downloads\n";
              });

  console.add("cache",
              "cache [WORDS]        cache entries (matching the words): hash, name, size, "
              "completion, referred blocks",
              [&ui, running](const Console::Arguments& args, std::ostream& out) {
                if (!running(out)) return;
                std::vector<CacheRow> rows = cacheRows(ui.environment(), Console::joined(args));
                for (const CacheRow& row : rows) {
                  out << row.hashText << "\t" << printableText(row.name) << "\t" << row.size
                      << "\t" << percentText(row.percent) << "\t" << row.referredBlocks << "\n";
                }
                out << "-- " << rows.size() << " entries\n";
              });

  console.add("tasks",
              "tasks                running transfers: type, target, progress, rate (KB/s)",
              [&ui, running](const Console::Arguments&, std::ostream& out) {
                if (!running(out)) return;
                for (const TaskRow& row : taskRows(ui.environment())) {
                  out << row.type << "\t" << printableText(row.target) << "\t"
                      << percentText(row.percent) << "\t" << rateText(row.rate) << "\n";
                }
                out << "-- end of tasks\n";
              });

  // Commands that act on the download item of one hash.
  using ItemLookup = std::shared_ptr<DownloadItem> (*)(Environment&, const std::vector<uint8_t>&);
  using ItemAction = void (*)(ConsoleUserInterfaceTask&, const std::shared_ptr<DownloadItem>&);
  auto addItemCommand = [&](const char* name, const char* usage, ItemLookup lookup,
                            const char* missing, ItemAction action) {
    console.add(name, usage,
                [&ui, running, hashArgument, name, lookup, missing, action](
                    const Console::Arguments& args, std::ostream& out) {
                  if (!running(out)) return;
                  auto hash = hashArgument(args, out);
                  if (!hash) return;
                  auto item = lookup(ui.environment(), *hash);
                  if (!item) {
                    out << missing << " " << toHex(*hash) << "\n";
                    return;
                  }
                  action(ui, item);
                  out << name << " " << toHex(*hash) << "\n";
                });
  };
  addItemCommand("decode",
                 "decode HASH          write the cached file into the download folder now", itemFor,
                 "nothing cached for",
                 [](ConsoleUserInterfaceTask& ui, const std::shared_ptr<DownloadItem>& item) {
                   ui.decodeNow(item);
                 });
  addItemCommand("remove", "remove HASH          remove a download (the cached blocks stay)",
                 listedItem, "no download",
                 [](ConsoleUserInterfaceTask& ui, const std::shared_ptr<DownloadItem>& item) {
                   ui.removeDownload(item);
                 });
  addItemCommand("purge", "purge HASH           remove a download and its cached data", itemFor,
                 "nothing known of",
                 [](ConsoleUserInterfaceTask& ui, const std::shared_ptr<DownloadItem>& item) {
                   // The item leaves the list too, then the data goes.
                   if (ui.environment().downloadList().find(item->hash())) ui.removeDownload(item);
                   ui.removeDownloadWithData(item);
                 });
}

}  // namespace mivel
