#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"
#include "platform/InternetAddress.h"
#include "ui/NodeListSource.h"
#include "ui/PortMappingKeeper.h"
#include "ui/Rows.h"
#include "ui/SettingsChange.h"
#include "ui/StatusSummary.h"
#include "ui/UIQSearch.h"
#include "ui/UIRSearch.h"
#include "values/ShareLink.h"

namespace mivel {

class DownloadItem;
class UserInterfaceTask;

// How a request failed, for a front end to map onto its own means: an exit status, an HTTP
// status, a message box. The message is the same in every front end.
enum class RequestError {
  kNotFound,     // nothing known of the hash, no such download, search or file
  kConflict,     // already there, or no room for it
  kRefused,      // it would lose the node's only copy of a file: done only when forced
  kBadArgument,  // a malformed hash, search or node
  kNotRunning,   // the engine is not running
  kUnavailable,  // a web address named by the user gave nothing usable (status, time-out)
};

class RequestFailed : public Exception {
 public:
  RequestFailed(RequestError error, std::string message)
      : Exception(std::move(message)), error_(error) {}
  RequestError error() const { return error_; }

 private:
  RequestError error_;
};

using FileHash = std::vector<uint8_t>;

// A share link the user gave: kBadArgument, with the reason, when the text is not one.
ShareLink shareLinkArgument(std::string_view text);

// The 16 bytes of a hash written as 32 hexadecimal digits, with or without a leading "%" (as a
// hash search writes it); nothing when the text is not one.
std::optional<FileHash> hashFromText(std::string_view text);
// The same for a hash the user gave: kBadArgument when the text is not one.
FileHash hashArgument(std::string_view text);

// A search of the key table as the key table reads it.
struct KeyQuery {
  std::string words;  // a hash search's hash in hexadecimal
  uint32_t mode = UIQSearch::kWords;
};
// The query that typed words make. Words that start with "%" search for one file by its hash
// ("%" and 32 hexadecimal digits); anything else after "%" would find nothing and is refused as
// malformed (kBadArgument), as are words that are only blanks. In hash mode the words are the
// hash, with or without "%".
KeyQuery keyQuery(const std::string& words, uint32_t mode = UIQSearch::kWords);

// This node as others reach it.
struct SelfAddress {
  std::string text;          // its node address string
  InternetAddress endpoint;  // the address and port the string encodes
  // The same for the gateway's external address while the port is mapped there (UPnP): the one
  // to give nodes outside the local network.
  std::optional<std::string> externalText;
  std::optional<InternetAddress> external;
};

// What an import of a node list found: nodes not known before (added), nodes known already
// (this node among them), and lines that name no node.
struct ImportCount {
  size_t added = 0;
  size_t known = 0;
  size_t unreadable = 0;
};
// "2 new, 1 known, 0 unreadable"
std::string importCountText(const ImportCount& count);

// One setting with its value in force and the value the next start reads (the settings file's).
struct SettingRow {
  const Setting* setting = nullptr;
  std::vector<std::string> value;
  std::vector<std::string> next;
};

// Every request a front end makes of the engine, each with its checks and its failures: the
// console's commands, the window's pages and menus and the web API are adapters over it that
// parse arguments and present results. Every request throws RequestFailed(kNotRunning) unless
// the engine runs, and those that mail the engine or read the configuration run on the
// user-interface task's thread; the listings read the tables under their locks and run anywhere.
//
// Downloads: every front end may add a download from a found key or, when no key names the
// file, from its cache entry (the cache pages offer it, and a hash typed or sent is the same).
class Requests {
 public:
  explicit Requests(UserInterfaceTask& ui) : ui_(ui) {}

  // search: searches the mesh for the words (registered once, however often asked) and returns
  // the keys known now.
  UIRSearch search(const std::string& words);
  // The first half of search: registers the words (once) and returns the query that lists their
  // keys, for a front end that reads the keys elsewhere (the window, off its thread).
  KeyQuery searchWord(const std::string& words);
  // unsearch: kNotFound unless the words are searched for.
  void unsearch(const std::string& words);
  // The words searched for now, in the order they were added.
  std::vector<std::string> searchWords();
  // keys: the keys matching, without this node's own and those of files already in the
  // download list.
  UIRSearch keys(const KeyQuery& query);

  // download: the file a found key names, else the one a cache entry holds. kConflict when it is
  // in the download list already or the list is full; kNotFound when nothing names it.
  std::shared_ptr<DownloadItem> download(const FileHash& hash);
  // download LINK: a download of the file the link names, searched for in the mesh by its hash
  // and fetched from the holders whose keys agree with the link's size and name (the list shows
  // it searching until one is found). kBadArgument for a size no key can carry; kConflict as
  // above.
  std::shared_ptr<DownloadItem> download(const ShareLink& link);
  // link: the share link of a cached file, else of a found key, else of a listed download.
  // kNotFound when nothing names the hash.
  ShareLink link(const FileHash& hash);

  // decode: writes the cached file into the download folder now (a file not complete yet as
  // _incomplete_NAME). kNotFound when nothing of it is cached or listed.
  std::shared_ptr<DownloadItem> decode(const FileHash& hash);
  // remove: takes a download off the list; its cached blocks stay. kNotFound unless listed.
  std::shared_ptr<DownloadItem> remove(const FileHash& hash);
  // purge (the cache pages' delete): takes the file off the download list and deletes its cache
  // entry and blocks. kNotFound when nothing is known of it; kRefused, unless forced, when the
  // entry is the node's only copy of the file (see onlyCopy).
  std::shared_ptr<DownloadItem> purge(const FileHash& hash, bool force);

  std::vector<DownloadRow> downloads();
  // The cache entries whose names hold the words ("-word" excludes); every entry for none.
  std::vector<CacheRow> cache(const std::string& words = "");
  std::vector<TaskRow> tasks();
  std::vector<NodeRow> nodes();
  StatusSummary status();
  // self: this node's node address string and the address it encodes.
  SelfAddress self();

  // Every setting of the table.
  std::vector<SettingRow> settings();
  // Applies the changes as one (applySettings); a refusal is in the outcome.
  ApplyOutcome applySettings(const std::vector<SettingChange>& changes);

  // connect: links to a node (IP:PORT or a node address string) now: it joins the known nodes
  // with the best score and the link task is woken. kBadArgument for no node, or this one.
  InternetAddress connect(const std::string& node);
  // import: adds the nodes of a node list (a file, a file: URI, an http:// or https:// address;
  // see fetchNodeListText) that are not known yet, leaving out this node. The fetch blocks for
  // up to the limits' time-out, holding no lock. A source that gives no node list changes
  // nothing (its failure as fetchNodeListText says, or kBadArgument "not a node list").
  ImportCount importNodes(const std::string& source, const FetchLimits& limits = {});
  // The second half of import, for a front end that fetched the text elsewhere (off its thread).
  ImportCount addNodeList(const std::string& text, const std::string& source);
  // upnp: where the port mapping on the gateway stands; upnp map, upnp unmap: maps the listening
  // port now (kept mapped and renewed for the rest of the run) or removes the mapping. Both
  // block for the gateway's answer; a gateway that refuses or none found is kUnavailable with
  // the reason.
  PortMappingState upnp();
  PortMappingOutcome upnpMap();
  PortMappingOutcome upnpUnmap();

  // export: the nodes this node may tell others of (sharedNodes), best first.
  std::vector<InternetAddress> exportNodes();
  // export FILE: writes them to the file as a node list (replaced as a whole; FileError).
  std::vector<InternetAddress> exportNodes(const std::string& file);

 private:
  // The engine's tables; kNotRunning unless they are built.
  Environment& engine();

  UserInterfaceTask& ui_;
};

// Why purging a cache entry would lose the file for good, or nothing: a complete entry of a file
// this node shares (encoded from the upload folder, which then lets go of it) is its only copy
// unless the download folder holds one.
std::optional<std::string> onlyCopy(Environment& environment, const FileHash& hash);

}  // namespace mivel
