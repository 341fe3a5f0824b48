/*
 * Loads and saves the node's settings as a settings tree, and reads and writes the download list
 * in the same format. loadSettings reads the whole file and looks each setting up by name anywhere
 * in the tree. It changes the Configuration only for a value that parses and lies in range,
 * returning a message for each value that stays. saveSettings builds a chain of nodes holding the
 * settings, adds the optional ones only when set or changed, and replaces the file whole.
 * readDownloadList reads a bounded number of elements, keeps the items it can parse and describes
 * the rest as damage; writeDownloadRecords writes the form it reads.
 */
#include "values/Settings.h"

#include <charconv>
#include <cstdint>
#include <memory>

#include "platform/FileSync.h"
#include "platform/Hex.h"
#include "platform/InternetAddress.h"
#include "runtime/Locker.h"
#include "runtime/Log.h"
#include "values/STTReader.h"

namespace mivel {

namespace {

// One tab per level for every file read or written here, so what is written reads back at the same
// depths.
constexpr const char* kIndentation = "t";
constexpr const char* kUploadRateCap = "UploadRateCap";
constexpr const char* kDownloadRateCap = "DownloadRateCap";
constexpr const char* kLocalWorkPace = "LocalWorkPace";
// Set by the mesh lab only; named so that nobody takes it for a setting of ordinary use.
constexpr const char* kLabKeyLimit = "LabKeyLimit";
constexpr const char* kShareNodes = "ShareNodes";
constexpr const char* kUpnp = "UPnP";

STTListPtr leaf(const std::string& name, int64_t value) {
  return std::make_shared<STTLeaf>(0, name, std::make_shared<VLong>(value));
}

STTListPtr leaf(const std::string& name, const std::string& text) {
  return std::make_shared<STTLeaf>(0, name, std::make_shared<VString>(text));
}

// Links the elements as the children of node, in order.
void adoptAll(const STTListPtr& node, const std::vector<STTListPtr>& children) {
  // An empty list leaves the node untouched. For [a, b, c] this is setChild(a), a.append(b),
  // b.append(c): each append splices right after the previous element, so the order is kept.
  if (children.empty()) return;
  node->setChild(children.front());
  for (size_t i = 1; i < children.size(); ++i) children[i - 1]->append(children[i]);
}

// Replaces the file with the tree as a whole, so that a write cut short leaves the previous file.
void replaceFile(const STTList& root, const std::string& fileName) {
  // The tree is written to whatever working name mivel::replaceFile passes.
  mivel::replaceFile(fileName,
                     [&root](const std::string& working) { stt::write(root, kIndentation, working); });
}

std::optional<uint32_t> decimal(std::string_view text, uint32_t max) {
  // Plain digits only, with no sign or blank. More than ten digits is refused before summing, so
  // the sum cannot overflow 64 bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is refused even when written "00"; other leading zeros are taken, so "0080" gives 80.
  // With max 65535, "65536" fails.
  if (value == 0 || value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Reads the settings one by one, noting what could not be taken.
class SettingsReader {
 public:
  // Holds a reference to the root, which must outlive the reader.
  SettingsReader(const STTNode& root, std::string fileName)
      : root_(root), fileName_(std::move(fileName)) {}

  // The text of the value of that name, or nothing (noted) when there is none.
  std::optional<std::string> text(const std::string& name, const std::string& kept) {
    // The name is searched anywhere in the tree, depth-first, and the first match wins, so nesting
    // in the file does not matter.
    STTListPtr element = root_.search(name);
    if (!element) {
      problems_.push_back(fileName_ + ": " + name + ": not found; " + kept + " stays");
      return std::nullopt;
    }
    return valueOf(element, name, kept);
  }
  std::optional<std::string> valueOf(const STTListPtr& element, const std::string& name,
                                     const std::string& kept) {
    // A node of that name is noted at its own line rather than read.
    if (element->isList()) {
      note(*element, name + ": is a group, not a value", kept);
      return std::nullopt;
    }
    return std::static_pointer_cast<STTLeaf>(element)->text();
  }
  void note(const STTList& element, const std::string& what, const std::string& kept) {
    problems_.push_back(fileName_ + ":" + std::to_string(element.line()) + ": " + what + "; " +
                        kept + " stays");
  }
  void bad(const std::string& name, const std::string& value, const std::string& why,
           const std::string& kept) {
    // Called only after the name was found, so search finds the same first element again and gives
    // its line.
    note(*root_.search(name), name + " = " + value + ": " + why, kept);
  }
  // Moves the list out, so call it once, at the end.
  std::vector<std::string> problems() { return std::move(problems_); }

 private:
  const STTNode& root_;
  std::string fileName_;
  std::vector<std::string> problems_;
};

}  // namespace

std::optional<uint32_t> parseCount(std::string_view text, uint32_t max) {
  return decimal(text, max);
}

std::optional<int32_t> parseInteger(std::string_view text, int32_t lowest, int32_t highest) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Zero, also written "-0", is handled here because decimal refuses 0.
  if (text == "0") return lowest <= 0 && 0 <= highest ? std::optional<int32_t>(0) : std::nullopt;
  // The magnitude may reach 2^31 so that "-2147483648" fits once negated. The range check then
  // decides, so "-5" with lowest 0 fails.
  auto magnitude = decimal(text, 0x80000000u);
  if (!magnitude) return std::nullopt;
  const int64_t value = negative ? -int64_t{*magnitude} : int64_t{*magnitude};
  if (value < lowest || value > highest) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<uint16_t> parsePort(std::string_view text) {
  auto value = decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

std::optional<uint32_t> parseIPv4(std::string_view text) {
  try {
    // Any Exception from the address parse counts as not an address.
    return InternetAddress(text, 0).address();
  } catch (const Exception&) {
    return std::nullopt;
  }
}

std::optional<int32_t> parseLineSpeedNumber(std::string_view text) {
  auto value = decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::vector<std::string> loadSettings(Configuration& configuration, const std::string& fileName,
                                      std::ostream* echo) {
  // Errors in reading the file or in its indentation propagate from here, before any setting is
  // changed.
  auto root = stt::read(fileName, kIndentation, kSettingsFileLimit);
  SettingsReader reader(*root, fileName);
  // Each "kept" text is the current value, quoted in the message for a value that stays.
  const std::string port = std::to_string(configuration.listeningPort());
  if (auto text = reader.text("port", port)) {
    if (auto value = parsePort(*text)) {
      configuration.setListeningPort(*value);
    } else {
      reader.bad("port", *text, "not a port from 1 to 65535", port);
    }
  }
  const std::string speed = std::to_string(configuration.lineSpeed());
  if (auto text = reader.text("speed", speed)) {
    if (auto value = parseLineSpeedNumber(*text)) {
      configuration.setLineSpeed(*value);
    } else {
      reader.bad("speed", *text, "not a speed in KB/s from 1 to 65535", speed);
    }
  }
  if (STTListPtr group = root->search("group")) {
    // The keywords are the group's first three children by position, whatever their names. Each
    // missing one is noted at the group's line, and an empty keyword is taken.
    for (size_t i = 0; i < 3; ++i) {
      const std::string kept = "'" + configuration.keyword(i) + "'";
      const std::string name = "group keyword " + std::to_string(i + 1);
      STTListPtr keyword;
      try {
        keyword = group->childAt(i);
      } catch (const NotFound&) {
        reader.note(*group, name + ": not found", kept);
        continue;
      }
      if (auto text = reader.valueOf(keyword, name, kept)) configuration.setKeyword(i, *text);
    }
  } else {
    // Used only for its message: a missing group is noted as not found, and the keywords stay.
    reader.text("group", "the keywords");
  }
  auto folder = [&reader](const char* name, const std::string& kept) -> std::optional<std::string> {
    auto text = reader.text(name, kept);
    // A folder line with no value is refused rather than taken as an empty folder name.
    if (text && text->empty()) {
      reader.bad(name, "", "no folder named", kept);
      return std::nullopt;
    }
    return text;
  };
  if (auto text = folder("DownloadFolder", configuration.downloadFolder())) {
    configuration.setDownloadFolder(*text);
  }
  if (auto text = folder("UploadFolder", configuration.uploadFolder())) {
    configuration.setUploadFolder(*text);
  }
  if (auto text = folder("CacheFolder", configuration.cacheFolder())) {
    configuration.setCacheFolder(*text);
  }
  // Ours alone, and optional: a file without one keeps the value in force.
  auto optionalNumber = [&](const char* name, int32_t lowest, int32_t highest, int32_t kept,
                            void (Configuration::*set)(int32_t)) {
    STTListPtr element = root->search(name);
    // Unlike port and speed, an absent optional setting leaves no message.
    if (!element) return;
    const std::string keptText = std::to_string(kept);
    if (auto text = reader.valueOf(element, name, keptText)) {
      if (auto value = parseInteger(*text, lowest, highest)) {
        (configuration.*set)(*value);
      } else {
        reader.bad(name, *text,
                   "not a number from " + std::to_string(lowest) + " to " + std::to_string(highest),
                   keptText);
      }
    }
  };
  optionalNumber("QueryLinks", 1, Configuration::kMaxQueryLinks, configuration.queryLinks(),
                 &Configuration::setQueryLinks);
  optionalNumber(kUploadRateCap, Configuration::kRestAfterEachBlock,
                 Configuration::kHighestRateCap, configuration.uploadRateCap(),
                 &Configuration::setUploadRateCap);
  optionalNumber(kDownloadRateCap, Configuration::kRestAfterEachBlock,
                 Configuration::kHighestRateCap, configuration.downloadRateCap(),
                 &Configuration::setDownloadRateCap);
  optionalNumber(kLocalWorkPace, 0, Configuration::kLongestPace, configuration.localWorkPace(),
                 &Configuration::setLocalWorkPace);
  // The highest value accepted is the default itself, so this setting can only lower the key
  // limit.
  optionalNumber(kLabKeyLimit, Configuration::kLowestLabKeyLimit, Configuration::kDefaultKeyLimit,
                 configuration.keyLimit(), &Configuration::setKeyLimit);
  // Without the line the node listens on every address of the host.
  if (STTListPtr bind = root->search("bind")) {
    const std::string kept = dottedAddress(configuration.bindAddress());
    if (auto text = reader.valueOf(bind, "bind", kept)) {
      if (auto address = parseIPv4(*text)) {
        configuration.setBindAddress(*address);
      } else {
        reader.bad("bind", *text, "not an IPv4 address", kept);
      }
    }
  }
  // Files written before the web server existed have no such line: it stays off.
  if (STTListPtr http = root->search("http")) {
    // Any text is taken, including an empty one.
    if (auto text = reader.valueOf(http, "http", "off")) configuration.setHttp(*text);
  }
  // Ours alone, written only when on.
  auto optionalSwitch = [&](const char* name, bool kept, void (Configuration::*set)(bool)) {
    STTListPtr element = root->search(name);
    if (!element) return;
    const std::string keptText = kept ? "on" : "off";
    if (auto text = reader.valueOf(element, name, keptText)) {
      // Exactly "on" or "off", in lower case; anything else keeps the current value.
      if (*text == "on" || *text == "off") {
        (configuration.*set)(*text == "on");
      } else {
        reader.bad(name, *text, "not on or off", keptText);
      }
    }
  };
  optionalSwitch(kShareNodes, configuration.shareNodes(), &Configuration::setShareNodes);
  optionalSwitch(kUpnp, configuration.upnp(), &Configuration::setUpnp);
  // Printed after all settings are applied, so it shows the values in force.
  if (echo != nullptr) {
    *echo << "folders: download " << configuration.downloadFolder() << ", upload "
          << configuration.uploadFolder() << ", cache " << configuration.cacheFolder() << "\n";
    if (configuration.keyLimit() != Configuration::kDefaultKeyLimit) {
      *echo << "lab setting " << kLabKeyLimit << ": the key table keeps at most "
            << configuration.keyLimit() << " keys\n";
    }
  }
  // Empty when every setting present was taken and no required one was missing.
  return reader.problems();
}

void saveSettings(const Configuration& configuration, const std::string& fileName) {
  // The root itself is never written, only its children. The file therefore starts with the line
  // "mivel:", with "basic config:" one tab in.
  auto root = std::make_shared<STTNode>(0, "root");
  auto mivel = std::make_shared<STTNode>(0, "mivel");
  auto basic = std::make_shared<STTNode>(0, "basic config");
  auto group = std::make_shared<STTNode>(0, "group");
  root->setChild(mivel);
  mivel->setChild(basic);
  // The three keywords are leaves named "_", which the loader reads back by their position in the
  // group.
  adoptAll(group, {leaf("_", configuration.keyword(0)), leaf("_", configuration.keyword(1)),
                   leaf("_", configuration.keyword(2))});
  // Port and speed go in as number leaves, and the folders as text leaves that quoteString quotes
  // when needed.
  std::vector<STTListPtr> leaves = {
      leaf("port", configuration.listeningPort()), leaf("speed", configuration.lineSpeed()),
      group, leaf("DownloadFolder", configuration.downloadFolder()),
      leaf("UploadFolder", configuration.uploadFolder()),
      leaf("CacheFolder", configuration.cacheFolder())};
  // Ours alone, written only when changed, so that a file with the usual values stays as any
  // node writes it.
  auto addChanged = [&leaves](const char* name, int32_t value, int32_t usual) {
    if (value != usual) leaves.push_back(leaf(name, value));
  };
  addChanged(kUploadRateCap, configuration.uploadRateCap(), Configuration::kRestAfterEachBlock);
  addChanged(kDownloadRateCap, configuration.downloadRateCap(), Configuration::kRestAfterEachBlock);
  addChanged(kLocalWorkPace, configuration.localWorkPace(), Configuration::kBlockRestMs);
  addChanged("QueryLinks", configuration.queryLinks(), Configuration::kDefaultQueryLinks);
  addChanged(kLabKeyLimit, configuration.keyLimit(), Configuration::kDefaultKeyLimit);
  // Address 0 writes no line.
  if (configuration.bindAddress() != 0) {
    leaves.push_back(leaf("bind", dottedAddress(configuration.bindAddress())));
  }
  // Only a node that uses the web server has the line, so other files stay as they were.
  if (!configuration.http().empty()) leaves.push_back(leaf("http", configuration.http()));
  // A switch that is off writes no line, and a later load of that file keeps whatever value the
  // Configuration then holds.
  if (configuration.shareNodes()) leaves.push_back(leaf(kShareNodes, std::string("on")));
  if (configuration.upnp()) leaves.push_back(leaf(kUpnp, std::string("on")));
  adoptAll(basic, leaves);
  replaceFile(*root, fileName);
}

namespace {

constexpr const char* kListNode = "Download Items";
constexpr const char* kItemNode = "Item";

// A file size in decimal digits (0 is an empty file), or nothing.
std::optional<uint64_t> fileSize(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // The text must start with a digit, which also refuses a sign. from_chars must use every
  // character and the value must fit int64_t, so "12kb" or an out-of-range number fails.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value > uint64_t{INT64_MAX}) return std::nullopt;
  return value;
}

// Notes one thing a rewrite of the list would lose.
void noteDamage(DownloadListFile& file, int64_t line, const std::string& what) {
  // damageCount counts every damage, but only the first kDescribed get a text; damageText reports
  // the rest as a number.
  if (file.damageCount++ < DownloadListFile::kDescribed) {
    file.damage.push_back("line " + std::to_string(line) + ": " + what);
  }
}

// The text of the item's leaf of that name, or nothing (noted) when it has none.
std::optional<std::string> itemLeaf(DownloadListFile& file, const STTList& item,
                                    const std::string& name) {
  // The leaf is looked up anywhere under the item. A non-node item, or a node of that name, counts
  // as missing.
  STTListPtr leaf = item.isList() ? item.search(name) : nullptr;
  if (!leaf || leaf->isList()) {
    noteDamage(file, item.line(), "item without a " + name);
    return std::nullopt;
  }
  return std::static_pointer_cast<STTLeaf>(leaf)->text();
}

void readItem(DownloadListFile& file, const STTList& item) {
  // All three are looked up before giving up, so each missing one is noted.
  auto hashText = itemLeaf(file, item, "hash");
  auto sizeText = itemLeaf(file, item, "size");
  auto name = itemLeaf(file, item, "name");
  if (!hashText || !sizeText || !name) return;
  DownloadRecord record;
  try {
    // A decode error is swallowed here; the 16-byte length check after it is what rejects the
    // hash.
    record.hash = fromHex(*hashText);
  } catch (const HexDecodeError&) {
  }
  if (record.hash.size() != 16) {
    noteDamage(file, item.line(), "item with a bad hash");
    return;
  }
  // A file size in decimal digits; 0 is an empty file.
  std::optional<uint64_t> size = fileSize(*sizeText);
  if (!size) {
    noteDamage(file, item.line(), "item with a bad size");
    return;
  }
  if (name->size() > kMaxDownloadNameBytes) {
    noteDamage(file, item.line(),
               "item with a name longer than " + std::to_string(kMaxDownloadNameBytes) + " bytes");
    return;
  }
  record.size = *size;
  record.name = *name;
  // The link counts only as a leaf whose text is exactly "1"; any other value, or none, reads as
  // false.
  STTListPtr link = item.search("link");
  record.fromLink =
      link && !link->isList() && std::static_pointer_cast<STTLeaf>(link)->text() == "1";
  file.records.push_back(std::move(record));
}

}  // namespace

std::string DownloadListFile::damageText() const {
  std::string text;
  // Joined with "; ". With two described of five counted, the text ends "; and 3 more".
  for (const std::string& what : damage) text += (text.empty() ? "" : "; ") + what;
  if (damageCount > damage.size()) {
    text += "; and " + std::to_string(damageCount - damage.size()) + " more";
  }
  return text;
}

DownloadListFile readDownloadList(const std::string& fileName) {
  STTReader reader;
  reader.setFileName(fileName);
  reader.setPattern(kIndentation);
  reader.setLimit(kDownloadListLimit);
  // The list node, then at most five elements an item.
  reader.setElementLimit(1 + 5 * kMaxDownloadListItems);
  auto root = reader.read();
  DownloadListFile file;
  const std::string tooMany = "more than a download list may hold (" +
                              std::to_string(kMaxDownloadListItems) +
                              " downloads); the rest is not read";
  // The element limit bounds the memory; the items past the limit are cut here.
  bool cut = reader.truncatedAtLine() != 0;
  // Noted once here; cut also stops the item loop from noting the same thing again.
  if (cut) noteDamage(file, reader.truncatedAtLine(), tooMany);
  if (reader.freeTextLines() > 0) {
    // Counted as one: a file of garbage is damaged once, not a million times.
    noteDamage(file, reader.firstFreeTextLine(),
               std::to_string(reader.freeTextLines()) +
                   (reader.freeTextLines() == 1 ? " line" : " lines") +
                   " of text that is not part of a download list");
  }
  // One damaged item costs that item only, not the whole list.
  size_t items = 0;
  // Only top-level nodes named "Download Items" are read, and every other top-level element is
  // noted. Items under several list nodes share one count.
  root->forEach([&](const STTListPtr& top) {
    if (top->name() != kListNode || !top->isList()) {
      noteDamage(file, top->line(), "not part of a download list");
      return 0;
    }
    top->forEach([&](const STTListPtr& item) {
      // Past the limit the remaining items are still visited but skipped, and the overflow is
      // noted only once.
      if (items == kMaxDownloadListItems) {
        if (!cut) noteDamage(file, item->line(), tooMany);
        cut = true;
        return 0;
      }
      // Elements that are not items count toward the limit as well.
      ++items;
      if (item->name() != kItemNode || !item->isList()) {
        noteDamage(file, item->line(), "not an item");
      } else {
        readItem(file, *item);
      }
      return 0;
    });
    return 0;
  });
  return file;
}

std::vector<DownloadRecord> readDownloadRecords(const std::string& fileName) {
  // The damage is dropped; callers that need it use readDownloadList.
  return readDownloadList(fileName).records;
}

void writeDownloadRecords(const std::vector<DownloadRecord>& records, const std::string& fileName) {
  auto root = std::make_shared<STTNode>(0, "root");
  // These names match kListNode and kItemNode, which readDownloadList requires.
  auto list = std::make_shared<STTNode>(0, "Download Items");
  root->setChild(list);
  std::vector<STTListPtr> items;
  for (const DownloadRecord& record : records) {
    auto item = std::make_shared<STTNode>(0, "Item");
    // Sizes the reader accepts are at most INT64_MAX, so they keep their value through the cast to
    // int64_t.
    std::vector<STTListPtr> leaves = {leaf("hash", toHex(record.hash)),
                                      leaf("size", static_cast<int64_t>(record.size)),
                                      leaf("name", record.name)};
    // The link leaf, holding 1, is written only for a download from a link.
    if (record.fromLink) leaves.push_back(leaf("link", int64_t{1}));
    adoptAll(item, leaves);
    items.push_back(item);
  }
  adoptAll(list, items);
  replaceFile(*root, fileName);
}

}  // namespace mivel
