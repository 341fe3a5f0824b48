/*
 * Implements every front-end request: each one calls engine() first, so it fails with kNotRunning
 * while the engine's tables are not built, then checks its arguments and acts through the
 * user-interface task (ui_) or the Environment's tables. Parse failures and lookups that find
 * nothing become RequestFailed with a RequestError and a message that is the same in every front
 * end. Download requests look a hash up in the download list, the key table and the cache header
 * table, in an order that depends on the request. The port-mapping requests hand their work to the
 * keeper and raise kUnavailable for any outcome that is neither mapped nor removed.
 */
#include "ui/Requests.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cache/CacheDecoder.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "network/NodeDetails.h"
#include "network/NodeTable.h"
#include "platform/FileError.h"
#include "platform/FileSync.h"
#include "platform/Hex.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "search/KeyTable.h"
#include "ui/NodeList.h"
#include "ui/TextFormat.h"
#include "ui/UserInterfaceTask.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace mivel {

namespace {

// Shorthand for the kNotFound failure that most lookups throw.
RequestFailed notFound(std::string message) {
  return RequestFailed(RequestError::kNotFound, std::move(message));
}

// A download item made from the file's cache entry; null when the index holds none.
std::shared_ptr<DownloadItem> cachedItem(Environment& env, const FileHash& hash) {
  // The item takes the size and name the cache header records, under the hash the caller gave.
  auto header = env.cacheHeaderTable().lookupHash(hash);
  return header ? std::make_shared<DownloadItem>(hash, header->size, header->name) : nullptr;
}

// A new download item for the file a found key names, else the one its cache entry holds.
std::shared_ptr<DownloadItem> newDownloadItem(Environment& env, const FileHash& hash) {
  // A limit of 1 asks for a single key; the first key found supplies the size and name, and the
  // cache entry is used only when no key names the hash.
  KeyList keys = env.keyTable().searchHash(hash, 1);
  if (!keys.empty()) {
    return std::make_shared<DownloadItem>(hash, keys.front()->size(), keys.front()->name());
  }
  return cachedItem(env, hash);
}

// The download list's own item of a hash, so that the engine acts on it, else one made from the
// file's cache entry; null when neither holds it.
std::shared_ptr<DownloadItem> knownItem(Environment& env, const FileHash& hash) {
  // Returning the list's own object, rather than a copy made from the cache, means a later removal
  // or decode acts on the item the engine tracks.
  if (auto item = env.downloadList().find(hash)) return item;
  return cachedItem(env, hash);
}

}  // namespace

// Strips at most one leading '%' and demands exactly 32 characters before decoding. For example,
// "%" followed by 32 hex digits gives 16 bytes; 31 digits return nothing without reaching fromHex;
// a non-hex character makes fromHex throw, and that becomes nothing too.
std::optional<FileHash> hashFromText(std::string_view text) {
  if (!text.empty() && text.front() == '%') text.remove_prefix(1);
  if (text.size() != 32) return std::nullopt;
  try {
    return fromHex(text);
  } catch (const HexDecodeError&) {
    return std::nullopt;
  }
}

// Unlike hashFromText, this throws, and the message shows the text through printableText so
// control characters cannot spoil the output.
FileHash hashArgument(std::string_view text) {
  if (auto hash = hashFromText(text)) return *hash;
  throw RequestFailed(RequestError::kBadArgument,
                      "malformed hash: " + printableText(std::string(text)) +
                          " (give the file's MD5 as 32 hexadecimal digits)");
}

KeyQuery keyQuery(const std::string& words, uint32_t mode) {
  // Empty text also reaches npos here, so "" and "   " are both refused.
  if (words.find_first_not_of(' ') == std::string::npos) {
    throw RequestFailed(RequestError::kBadArgument, "no words given");
  }
  // Hash mode always normalises the hash through toHex, so the key table sees one spelling
  // whatever case or '%' the user typed.
  if (mode == UIQSearch::kHash) return KeyQuery{toHex(hashArgument(words)), mode};
  // Any mode other than words, and any words not starting with '%', pass through unchanged.
  if (mode != UIQSearch::kWords || words.front() != '%') return KeyQuery{words, mode};
  // Words of '%' plus a valid hash switch to hash mode: "%" and 32 hex digits become {hex, kHash},
  // while "%foo" falls through to the throw below.
  if (auto hash = hashFromText(words)) return KeyQuery{toHex(*hash), UIQSearch::kHash};
  throw RequestFailed(RequestError::kBadArgument,
                      "malformed hash: " + printableText(words) +
                          " (a hash search is % and 32 hexadecimal digits)");
}

// Returns nothing when there is no header, when the entry is incomplete, or when a decoded copy
// already sits in the download folder; only a complete entry with no such copy produces the
// refusal text.
std::optional<std::string> onlyCopy(Environment& env, const FileHash& hash) {
  auto header = env.cacheHeaderTable().lookupHash(hash);
  if (!header || !header->isCompleted()) return std::nullopt;
  if (findDecodedFile(env.configuration().downloadFolder(), header->name, hash)) {
    return std::nullopt;
  }
  return "the cache holds the node's only copy of " + printableText(header->name) +
         " (no copy is in the download folder); purge " + toHex(hash) +
         " --yes deletes it for good (decode " + toHex(hash) + " writes it out first)";
}

Environment& Requests::engine() {
  // Short-circuit order matters: environment() is asked whether it is initialized only once
  // engineBuilt() has confirmed it exists.
  if (!ui_.engineBuilt() || !ui_.environment().initialized()) {
    throw RequestFailed(RequestError::kNotRunning, "the engine is not running");
  }
  return ui_.environment();
}

// The query is built and the words registered before the keys are read; each half checks the
// engine itself.
UIRSearch Requests::search(const std::string& words) { return keys(searchWord(words)); }

KeyQuery Requests::searchWord(const std::string& words) {
  // The query is built before the engine check, so malformed words are reported as kBadArgument
  // even when the engine is not running.
  const KeyQuery query = keyQuery(words);
  engine();
  // The check keeps a repeated search from registering the same words twice.
  if (!ui_.searching(words)) ui_.addSearchWord(words);
  return query;
}

void Requests::unsearch(const std::string& words) {
  engine();
  if (!ui_.searching(words)) throw notFound("not searching for: " + printableText(words));
  ui_.removeSearchWord(words);
}

std::vector<std::string> Requests::searchWords() {
  engine();
  return ui_.searchWords();
}

UIRSearch Requests::keys(const KeyQuery& query) {
  engine();
  return ui_.frontEndKeys(query.words, query.mode);
}

namespace {

// kConflict when the file is listed already or the list is full.
void checkRoomFor(Environment& env, const FileHash& hash) {
  // A duplicate is reported before a full list, so re-adding a listed file says "already in the
  // list" even when the list is full.
  if (env.downloadList().find(hash)) {
    throw RequestFailed(RequestError::kConflict, "already in the download list: " + toHex(hash));
  }
  // The engine refuses an add to a full list anyway; this says so at once.
  if (env.downloadList().count() >= kMaxDownloadListItems) {
    throw RequestFailed(RequestError::kConflict,
                        "the download list holds " + std::to_string(kMaxDownloadListItems) +
                            " downloads already: remove some first");
  }
}

}  // namespace

// The parser's own reason travels on as the kBadArgument message.
ShareLink shareLinkArgument(std::string_view text) {
  try {
    return parseShareLink(text);
  } catch (const ShareLinkError& e) {
    throw RequestFailed(RequestError::kBadArgument, e.what());
  }
}

std::shared_ptr<DownloadItem> Requests::download(const FileHash& hash) {
  Environment& env = engine();
  // The room check comes before the lookup, so a listed file or a full list gives kConflict even
  // when no key or cache entry names the hash.
  checkRoomFor(env, hash);
  auto item = newDownloadItem(env, hash);
  if (!item) throw notFound("no key for " + toHex(hash) + " (search for it first)");
  ui_.addDownload(item);
  return item;
}

std::shared_ptr<DownloadItem> Requests::download(const ShareLink& link) {
  Environment& env = engine();
  // Keys carry a size of 32 bits: no holder could ever be found.
  if (link.size > 0xFFFFFFFFu) {
    throw RequestFailed(RequestError::kBadArgument,
                        "the link's size " + std::to_string(link.size) +
                            " is larger than any file the mesh carries (4 GiB)");
  }
  if (link.name.size() > kMaxDownloadNameBytes) {
    throw RequestFailed(
        RequestError::kBadArgument,
        "the link's name is longer than " + std::to_string(kMaxDownloadNameBytes) + " bytes");
  }
  checkRoomFor(env, link.hash);
  // A link's item is built from the link's values alone, with no key or cache lookup, and is
  // flagged as coming from a link.
  auto item = std::make_shared<DownloadItem>(link.hash, link.size, link.name);
  item->setFromLink(true);
  ui_.addDownload(item);
  return item;
}

ShareLink Requests::link(const FileHash& hash) {
  Environment& env = engine();
  // The sources are tried in this order: the cache entry, then a found key, then a listed
  // download.
  if (auto header = env.cacheHeaderTable().lookupHash(hash)) {
    return ShareLink{hash, header->size, header->name};
  }
  KeyList keys = env.keyTable().searchHash(hash, 1);
  if (!keys.empty()) return ShareLink{hash, keys.front()->size(), keys.front()->name()};
  if (auto item = env.downloadList().find(hash)) return ShareLink{hash, item->size(), item->name()};
  throw notFound("nothing known of " + toHex(hash) + " (no cache entry, key or download names it)");
}

std::shared_ptr<DownloadItem> Requests::decode(const FileHash& hash) {
  // Decoding prefers the listed item, so the engine decodes the object it already tracks.
  auto item = knownItem(engine(), hash);
  if (!item) throw notFound("nothing cached for " + toHex(hash));
  ui_.decodeNow(item);
  return item;
}

std::shared_ptr<DownloadItem> Requests::remove(const FileHash& hash) {
  // Only the download list is consulted; a file that is merely cached is kNotFound here.
  auto item = engine().downloadList().find(hash);
  if (!item) throw notFound("no download " + toHex(hash));
  ui_.removeDownload(item);
  return item;
}

std::shared_ptr<DownloadItem> Requests::purge(const FileHash& hash, bool force) {
  Environment& env = engine();
  // Unlike remove, a purge accepts a file known only from the cache.
  auto item = knownItem(env, hash);
  if (!item) throw notFound("nothing known of " + toHex(hash));
  // With force set, the only-copy refusal is skipped entirely.
  if (!force) {
    if (auto why = onlyCopy(env, hash)) throw RequestFailed(RequestError::kRefused, *why);
  }
  // Off the list first: a listed download would fetch the blocks again.
  if (env.downloadList().find(hash)) ui_.removeDownload(item);
  // The data removal runs whether or not the file was listed.
  ui_.removeDownloadWithData(item);
  return item;
}

std::vector<DownloadRow> Requests::downloads() { return downloadRows(engine()); }

std::vector<CacheRow> Requests::cache(const std::string& words) {
  return cacheRows(engine(), words);
}

std::vector<TaskRow> Requests::tasks() { return taskRows(engine()); }

std::vector<NodeRow> Requests::nodes() { return nodeRows(engine()); }

StatusSummary Requests::status() {
  StatusSummary status = statusSummary(engine());
  // The external endpoint is empty unless the keeper holds a mapping and the gateway reported its
  // address.
  status.external = ui_.portMapping().state().externalEndpoint();
  return status;
}

SelfAddress Requests::self() {
  Environment& env = engine();
  const Configuration& configuration = env.configuration();
  // Both external fields start empty and are filled only when the keeper reports an endpoint that
  // parses.
  SelfAddress self{ownAddressString(env),
                   InternetAddress(configuration.ownAddress(), configuration.listeningPort()),
                   std::nullopt, std::nullopt};
  const std::string external = ui_.portMapping().state().externalEndpoint();
  if (!external.empty()) {
    try {
      self.external = parseAddressAndPort(external);
      self.externalText = NyNodeAddress().encode(*self.external);
    } catch (const std::exception&) {
      // A gateway that names no IPv4 address: nothing to hand out.
    }
  }
  return self;
}

std::vector<SettingRow> Requests::settings() {
  const Configuration& configuration = engine().configuration();
  // The values that wait for the next start are shown beside those in force.
  const Configuration saved = savedSettings(configuration, configuration.settingsFile());
  std::vector<SettingRow> rows;
  for (const Setting& setting : settingsTable()) {
    // Each row points at its entry in settingsTable() rather than holding a copy of it.
    rows.push_back({&setting, setting.value(configuration), setting.value(saved)});
  }
  return rows;
}

ApplyOutcome Requests::applySettings(const std::vector<SettingChange>& changes) {
  engine();
  return mivel::applySettings(ui_, changes);
}

InternetAddress Requests::connect(const std::string& text) {
  Environment& env = engine();
  InternetAddress address;
  try {
    // Any parse exception, whatever its type, is reported as kBadArgument with the expected forms.
    address = parseNodeAddress(text);
  } catch (const std::exception&) {
    throw RequestFailed(RequestError::kBadArgument,
                        "not a node: " + printableText(text) +
                            " (give IP:PORT or a node address string)");
  }
  auto node = std::make_shared<NodeDetails>(address);
  // The self check compares against the running configuration, so linking to this node's own
  // address is refused.
  if (node->isSelf(env.configuration())) {
    throw RequestFailed(RequestError::kBadArgument, "that is this node itself");
  }
  // The best score puts it first in the link task's walk over the known nodes.
  node->setScore(255);
  env.nodeTable().add(node->key(), node);
  // The user asked: a node resting after a refusal is called all the same.
  ui_.makeLinkTo(node);
  return address;
}

// For example, {added 2, known 1, unreadable 0} gives "2 new, 1 known, 0 unreadable".
std::string importCountText(const ImportCount& count) {
  return std::to_string(count.added) + " new, " + std::to_string(count.known) + " known, " +
         std::to_string(count.unreadable) + " unreadable";
}

ImportCount Requests::importNodes(const std::string& source, const FetchLimits& limits) {
  engine();
  // Fetched before the table is held: other tasks need it meanwhile.
  const std::string text = fetchNodeListText(source, limits);
  return addNodeList(text, source);
}

ImportCount Requests::addNodeList(const std::string& text, const std::string& source) {
  Environment& env = engine();
  // A list with no readable entry is refused outright, so nothing in the table changes.
  const NodeListFile list = parseNodeList(text);
  if (list.entries.empty()) {
    throw RequestFailed(RequestError::kBadArgument,
                        printableText(source) + ": not a node list (no line names a node)");
  }
  ImportCount count;
  // The unreadable count adds the lines the parser left out to those it could not read.
  count.unreadable = list.unreadable.size() + list.leftOut;
  NodeTable& table = env.nodeTable();
  // The table stays held for the whole loop, so no other task can add a node between the contains
  // check and the add.
  auto guard = table.hold();
  for (const NodeListFile::Entry& entry : list.entries) {
    auto node = std::make_shared<NodeDetails>(entry.address);
    // This node is counted as known, not added, which matches how ImportCount is documented.
    if (node->isSelf(env.configuration()) || table.contains(node->key())) {
      ++count.known;
      continue;
    }
    table.add(node->key(), node);
    ++count.added;
  }
  return count;
}

PortMappingState Requests::upnp() {
  engine();
  return ui_.portMapping().state();
}

namespace {

// Only mapped and removed count as success; every other outcome becomes kUnavailable, with
// outcomeLine's wording for the port.
PortMappingOutcome doneOrFailed(const PortMappingOutcome& outcome, uint16_t port) {
  if (outcome.result == PortMappingOutcome::kMapped ||
      outcome.result == PortMappingOutcome::kRemoved) {
    return outcome;
  }
  throw RequestFailed(RequestError::kUnavailable, outcomeLine(outcome, port));
}

}  // namespace

PortMappingOutcome Requests::upnpMap() {
  // The port is read before the gateway call and is used only to word the failure message.
  const uint16_t port = engine().configuration().listeningPort();
  return doneOrFailed(ui_.portMapping().map(), port);
}

PortMappingOutcome Requests::upnpUnmap() {
  const uint16_t port = engine().configuration().listeningPort();
  return doneOrFailed(ui_.portMapping().unmap(), port);
}

std::vector<InternetAddress> Requests::exportNodes() {
  return sharedNodes(engine());
}

std::vector<InternetAddress> Requests::exportNodes(const std::string& file) {
  // The list is gathered and formatted before the file is touched, so an engine failure leaves the
  // file unchanged.
  const std::vector<InternetAddress> nodes = exportNodes();
  const std::string text = nodeListText(nodes);
  replaceFile(file, [&](const std::string& working) {
    // Writes go to the working path that replaceFile supplies, in binary mode so the list text is
    // written byte for byte.
    std::ofstream out(working, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) throw FileError("cannot write " + file + ": " + std::strerror(errno));
    out << text;
    // Flushing before the check catches write errors that would otherwise surface only when the
    // stream is destroyed.
    out.flush();
    if (!out) throw FileError("cannot write " + file);
  });
  return nodes;
}

}  // namespace mivel
