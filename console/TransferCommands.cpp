/*
 * Registers the transfer commands: download, link, downloads, cache, tasks, decode, remove and
 * purge. Commands taking one hash parse it with oneHash, which reports missing or extra arguments
 * before hashArgument reads the hash. addHashCommand builds the commands that make one request for
 * a hash and echo "NAME HEX". Listing commands print a tab-separated header, the rows, then a
 * count. The lambdas hold the Requests by reference.
 */
#include <string>
#include <vector>

#include "cache/DownloadItem.h"
#include "console/Commands.h"
#include "platform/Hex.h"
#include "ui/Requests.h"
#include "ui/TextFormat.h"

namespace mivel {

namespace {

// The hash a command was given as its only argument (options aside).
FileHash oneHash(const Console::Arguments& args, const char* command) {
  // No argument fails with the command's usage.
  if (args.empty()) throw CommandFailed(std::string("usage: ") + command + " HASH");
  if (args.size() > 1) {
    // Every argument after the first is echoed, made printable, so the user sees what was not
    // taken.
    Console::Arguments extra(args.begin() + 1, args.end());
    throw CommandFailed(std::string(command) + " takes one hash; left over: " +
                        printableText(Console::joined(extra)));
  }
  // hashArgument parses the single remaining argument.
  return hashArgument(args[0]);
}

// A command that makes one request of the file of one hash, and says so: "decode HASH".
void addHashCommand(Console& console, const std::string& name, const std::string& usage,
                    void (*request)(Requests&, const FileHash&), Requests& requests,
                    const std::string& details = "") {
  console.add(
      name, usage,
      [&requests, name, request](const Console::Arguments& args, std::ostream& out) {
        const FileHash hash = oneHash(args, name.c_str());
        request(requests, hash);
        out << name << " " << toHex(hash) << "\n";
      },
      details);
}

}  // namespace

void registerTransferCommands(Console& console, Requests& requests) {
  console.add(
      "download",
      "download HASH|LINK   download the file a found key, a cache entry or a share link names",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        std::shared_ptr<DownloadItem> item;
        // A share link is tried only when it is the sole argument; anything else goes through
        // oneHash, which reports missing or extra arguments.
        if (args.size() == 1 && looksLikeShareLink(args[0])) {
          item = requests.download(shareLinkArgument(args[0]));
        } else {
          item = requests.download(oneHash(args, "download"));
        }
        // The returned item is dereferenced, so both requests must return a download or throw.
        out << "download " << item->hashText() << " " << printableText(item->name()) << "\n";
      },
      "  HASH is the file's MD5 as keys, search and cache list it. The blocks come from every node\n"
      "  known to hold the file; downloads shows the progress, and the file lands in the download\n"
      "  folder. A share link (mivel:?h=HASH&s=SIZE&n=NAME, as link prints it) needs no search\n"
      "  first: the download searches the mesh for the hash itself (state searching) and takes\n"
      "  only the holders whose keys give the link's size and name.");

  console.add(
      "link", "link HASH            the share link of a cached file or a found key",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        out << formatShareLink(requests.link(oneHash(args, "link"))) << "\n";
      },
      "  The link (mivel:?h=HASH&s=SIZE&n=NAME) names the file by its MD5, size and name; anyone\n"
      "  may give it to download on their node. In a shell, quote it: it holds & and ?.");

  console.add(
      "downloads",
      "downloads            the download list: hash, name, size, done, blocks, sources, rate, "
      "time left, state",
      [&requests](const Console::Arguments&, std::ostream& out) {
        std::vector<DownloadRow> rows = requests.downloads();
        out << "hash\tname\tsize\tdone\tblocks\tsources\trate\tleft\tstate\n";
        for (const DownloadRow& row : rows) {
          // Blocks in plain digits, as scripts read them.
          out << row.hashText << "\t" << printableText(row.name) << "\t" << sizeText(row.size)
              << "\t" << percentText(row.percent) << "\t" << row.receivedBlocks << "/"
              << row.totalBlocks << "\t" << row.sources << "\t" << rateText(row.rate) << "\t"
              << durationText(row.secondsLeft) << "\t"
              << (row.state == DownloadState::kSearching ? "searching"
                                                         : downloadStateText(row.state))
              << "\n";
        }
        out << countText(rows.size(), "download", "downloads") << "\n";
      },
      "  done and blocks: blocks received; rate in KB/s over every source; left: the time left at\n"
      "  that rate. State: DL中 downloading, 待機 waiting for a source, 変換中 every block\n"
      "  is in and the file is being checked and written into the download folder, 完了\n"
      "  complete, 検証失敗 the blocks made another file than the hash names: dropped, and\n"
      "  fetched again, searching (from a share link) no holder is known yet.");

  console.add(
      "cache",
      "cache [WORDS]        cache entries (matching the words): hash, name, size, done, "
      "referred blocks",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        // No words give an empty string to the cache request.
        std::vector<CacheRow> rows = requests.cache(Console::joined(args));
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
      [&requests](const Console::Arguments&, std::ostream& out) {
        std::vector<TaskRow> rows = requests.tasks();
        out << "hash\tname\tsize\ttype\tdone\trate\n";
        for (const TaskRow& row : rows) {
          // A row without a hash prints "-" so that every row keeps its six columns.
          out << (row.hashText.empty() ? "-" : row.hashText) << "\t" << printableText(row.target)
              << "\t" << sizeText(row.size) << "\t" << row.type << "\t"
              << percentText(row.percent) << "\t" << rateText(row.rate) << "\n";
        }
        out << countText(rows.size(), "task", "tasks") << "\n";
      },
      "  Types: Uploader, Downloader, Decoder, Encoder. done is the progress over the whole file.");

  // Lambdas without captures convert to the plain function pointer that addHashCommand takes.
  addHashCommand(
      console, "decode", "decode HASH          write the cached file into the download folder now",
      [](Requests& r, const FileHash& hash) { r.decode(hash); }, requests,
      "  A file not complete yet is written as _incomplete_NAME.");
  addHashCommand(
      console, "remove", "remove HASH          remove a download (the cached blocks stay)",
      [](Requests& r, const FileHash& hash) { r.remove(hash); }, requests);
  console.add(
      "purge", "purge HASH [--yes]   remove a download and its cached data",
      [&requests](const Console::Arguments& given, std::ostream& out) {
        // Works on a copy, since the given arguments are const.
        Console::Arguments args = given;
        // Removes every "--yes" wherever it stands, so "purge --yes HASH" and "purge HASH --yes"
        // both work. The count std::erase returns tells whether any was there.
        const bool confirmed = std::erase(args, "--yes") > 0;
        // The hash is parsed only after "--yes" is gone, so that oneHash sees the hash alone.
        const FileHash hash = oneHash(args, "purge");
        // The flag is passed on whether or not it is needed; per the help text, the request asks
        // for --yes only when the data is the node's only copy of a shared file.
        requests.purge(hash, confirmed);
        out << "purge " << toHex(hash) << "\n";
      },
      "  The cache entry and its blocks are deleted. When they are the node's only copy of a\n"
      "  file it shares, purge asks for --yes first.");
}

}  // namespace mivel
