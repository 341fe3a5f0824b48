/*
 * Registers the console commands of transfers on the user-interface task. Commands that take a
 * hash read it with hashArgument, which rejects a missing, extra or malformed argument before
 * requireEngine runs. The listing commands fetch rows from the environment (downloadRows,
 * cacheRows, taskRows) and print them as tab-separated lines under a header, ending with a count
 * line. Changes go through the task: addDownload, decodeNow, removeDownload, and purgeDownload for
 * purge.
 */
#include "ui/TransferCommands.h"

#include <optional>
#include <string>
#include <vector>

#include "cache/CacheDecoder.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "platform/Hex.h"
#include "runtime/Environment.h"
#include "ui/ConsoleUserInterfaceTask.h"
#include "ui/DownloadActions.h"
#include "ui/Rows.h"
#include "ui/TextFormat.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

// The hash a command was given as its only argument (options aside).
std::vector<uint8_t> hashArgument(const Console::Arguments& args, const char* command) {
  // Options must be removed by the caller before this, as purge does with --yes; here every
  // argument counts.
  if (args.empty()) throw CommandFailed(std::string("usage: ") + command + " HASH");
  if (args.size() > 1) {
    // The extra arguments are joined and made printable so that a control character in them cannot
    // reach the terminal through the message.
    Console::Arguments extra(args.begin() + 1, args.end());
    throw CommandFailed(std::string(command) + " takes one hash; left over: " +
                        printableText(Console::joined(extra)));
  }
  auto hash = hashFromText(args[0]);
  if (!hash) {
    throw CommandFailed("malformed hash: " + printableText(args[0]) +
                        " (give the file's MD5 as 32 hexadecimal digits)");
  }
  return *hash;
}

}  // namespace

void registerTransferCommands(Console& console, ConsoleUserInterfaceTask& ui) {
  console.add(
      "download", "download HASH        download the file a found key names",
      [&ui](const Console::Arguments& args, std::ostream& out) {
        // The argument is checked before requireEngine, so a usage mistake is reported on its own.
        std::vector<uint8_t> hash = hashArgument(args, "download");
        ui.requireEngine();
        // A hash already listed is refused before the fullness check, so a duplicate is reported
        // as such even when the list is full.
        if (ui.environment().downloadList().find(hash)) {
          throw CommandFailed("already in the download list: " + toHex(hash));
        }
        if (auto full = downloadListFullText(ui.environment())) throw CommandFailed(*full);
        // The item is built from a key the node already holds; without one there is nothing to
        // download, hence the hint to search first.
        auto item = downloadItemFromKey(ui.environment(), hash);
        if (!item) throw CommandFailed("no key for " + toHex(hash) + " (search for it first)");
        ui.addDownload(item);
        // The name comes from the key and is made printable, as every name from other nodes is in
        // these listings.
        out << "download " << toHex(hash) << " " << printableText(item->name()) << "\n";
      },
      "  HASH is the file's MD5 as keys and search list it. The blocks come from every node known\n"
      "  to hold the file; downloads shows the progress, and the file lands in the download\n"
      "  folder.");

  console.add(
      "downloads",
      "downloads            the download list: hash, name, size, done, blocks, sources, rate, "
      "time left, state",
      [&ui](const Console::Arguments&, std::ostream& out) {
        ui.requireEngine();
        // The rows are taken once and then printed, so the count line matches the rows shown.
        std::vector<DownloadRow> rows = downloadRows(ui.environment());
        out << "hash\tname\tsize\tdone\tblocks\tsources\trate\tleft\tstate\n";
        for (const DownloadRow& row : rows) {
          out << row.hashText << "\t" << printableText(row.name) << "\t" << sizeText(row.size)
              << "\t" << percentText(row.percent) << "\t" << row.receivedBlocks << "/"
              << row.totalBlocks << "\t" << row.sources << "\t" << rateText(row.rate) << "\t"
              << durationText(row.secondsLeft) << "\t" << downloadStateText(row.state) << "\n";
        }
        out << countText(rows.size(), "download", "downloads") << "\n";
      },
      "  done and blocks: blocks received; rate in KB/s over every source; left: the time left at\n"
      "  that rate. State: DL中 downloading, 待機 waiting for a source, 変換中 every block\n"
      "  is in and the file is being checked and written into the download folder, 完了\n"
      "  complete, 検証失敗 the blocks made another file than the hash names: dropped, and\n"
      "  fetched again.");

  console.add(
      "cache",
      "cache [WORDS]        cache entries (matching the words): hash, name, size, done, "
      "referred blocks",
      [&ui](const Console::Arguments& args, std::ostream& out) {
        ui.requireEngine();
        // All words are joined into one filter text for cacheRows, which does the matching.
        std::vector<CacheRow> rows = cacheRows(ui.environment(), Console::joined(args));
        out << "hash\tname\tsize\tdone\treferred\n";
        for (const CacheRow& row : rows) {
          out << row.hashText << "\t" << printableText(row.name) << "\t" << sizeText(row.size)
              << "\t" << percentText(row.percent) << "\t" << row.referredBlocks << "\n";
        }
        out << countText(rows.size(), "entry", "entries") << "\n";
      },
      "  Every file the node holds in its cache, shared or downloaded, whole or in part; referred:\n"
      "  blocks served to other nodes. A name matches when it holds every word; -word excludes.");

  console.add(
      "tasks", "tasks                running transfers: hash, name, size, type, done, rate (KB/s)",
      [&ui](const Console::Arguments&, std::ostream& out) {
        ui.requireEngine();
        std::vector<TaskRow> rows = taskRows(ui.environment());
        out << "hash\tname\tsize\ttype\tdone\trate\n";
        for (const TaskRow& row : rows) {
          // A task with no hash text shows "-" so that the columns keep their places.
          out << (row.hashText.empty() ? "-" : row.hashText) << "\t" << printableText(row.target)
              << "\t" << sizeText(row.size) << "\t" << row.type << "\t"
              << percentText(row.percent) << "\t" << rateText(row.rate) << "\n";
        }
        out << countText(rows.size(), "task", "tasks") << "\n";
      },
      "  Types: Uploader, Downloader, Decoder, Encoder. done is the progress over the whole file.");

  console.add(
      "decode", "decode HASH          write the cached file into the download folder now",
      [&ui](const Console::Arguments& args, std::ostream& out) {
        std::vector<uint8_t> hash = hashArgument(args, "decode");
        ui.requireEngine();
        // decode and purge look the hash up with downloadItemFor, while remove looks only in the
        // download list, so remove refuses any hash that the download list does not hold.
        auto item = downloadItemFor(ui.environment(), hash);
        if (!item) throw CommandFailed("nothing cached for " + toHex(hash));
        ui.decodeNow(item);
        out << "decode " << toHex(hash) << "\n";
      },
      "  A file not complete yet is written as _incomplete_NAME.");
  console.add(
      "remove", "remove HASH          remove a download (the cached blocks stay)",
      [&ui](const Console::Arguments& args, std::ostream& out) {
        std::vector<uint8_t> hash = hashArgument(args, "remove");
        ui.requireEngine();
        auto item = ui.environment().downloadList().find(hash);
        if (!item) throw CommandFailed("no download " + toHex(hash));
        ui.removeDownload(item);
        out << "remove " << toHex(hash) << "\n";
      });
  console.add(
      "purge", "purge HASH [--yes]   remove a download and its cached data",
      [&ui](const Console::Arguments& given, std::ostream& out) {
        // The arguments are copied so that --yes can be erased; std::erase removes every --yes
        // wherever it stands, and its count tells whether one was given.
        Console::Arguments args = given;
        const bool confirmed = std::erase(args, "--yes") > 0;
        std::vector<uint8_t> hash = hashArgument(args, "purge");
        ui.requireEngine();
        auto item = downloadItemFor(ui.environment(), hash);
        if (!item) throw CommandFailed("nothing known of " + toHex(hash));
        // Without --yes, onlyCopy gives a reason text when purging would drop the node's only copy
        // of a shared file, and that text becomes the failure; with --yes the check is skipped.
        if (!confirmed) {
          if (auto why = onlyCopy(ui.environment(), hash)) throw CommandFailed(*why);
        }
        purgeDownload(ui, item);
        out << "purge " << toHex(hash) << "\n";
      },
      "  The cache entry and its blocks are deleted. When they are the node's only copy of a\n"
      "  file it shares, purge asks for --yes first.");
}

}  // namespace mivel
