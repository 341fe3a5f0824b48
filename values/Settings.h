#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "values/Configuration.h"

namespace mivel {

// The settings file ("mivel.stt"): port, speed, the three keywords and the three folders,
// "QueryLinks" and the pacing when they differ from their usual values, the address the node
// listens on ("bind") when it is not every address, and the web server's address ("http") while
// it is on (optional when read). Each name is looked up anywhere in the
// tree and taken on its own: a setting that is missing or holds a bad value keeps the value in
// force, and is described in the returned list by file, line and name ("mivel.stt:3: port =
// 70000: not a port from 1 to 65535; 3129 stays"), while the others still apply. Throws
// FileError when the file cannot be read (StateFileRefused when it is not a regular file or is
// bigger than kSettingsFileLimit) and STTSyntaxError when its indentation is broken. The
// three folders are printed to echo on one line ("folders: download down, upload up, cache
// cache") when it is given.
std::vector<std::string> loadSettings(Configuration& configuration, const std::string& fileName,
                                      std::ostream* echo = nullptr);
// Writes the settings file, replacing it whole: a write cut short leaves the previous file.
void saveSettings(const Configuration& configuration, const std::string& fileName);

// A whole number from 1 to max in decimal digits.
std::optional<uint32_t> parseCount(std::string_view text, uint32_t max);
// A whole number from lowest to highest in decimal digits, with a leading '-' when negative.
std::optional<int32_t> parseInteger(std::string_view text, int32_t lowest, int32_t highest);
// A listening port: 1 to 65535 in decimal digits.
std::optional<uint16_t> parsePort(std::string_view text);
// An IPv4 address in dotted decimals (host order).
std::optional<uint32_t> parseIPv4(std::string_view text);
// A line speed in KB/s: 1 to 65535 in decimal digits.
std::optional<int32_t> parseLineSpeedNumber(std::string_view text);

// One entry of the download list file ("download.stt").
struct DownloadRecord {
  std::vector<uint8_t> hash;
  uint64_t size = 0;
  std::string name;
  // Added from a share link: written as a fourth leaf "link = 1" only then, so that the files of
  // other downloads stay as they were.
  bool fromLink = false;
};

// The most downloads a download list file is read for: past them the file is not one this node
// wrote in the ordinary way, and each download costs work every second.
inline constexpr size_t kMaxDownloadListItems = 10000;
// The longest name a download may have, in bytes.
inline constexpr size_t kMaxDownloadNameBytes = 1024;

// The download list file as read: the items that could be taken, in file order, and what the
// file holds that is not a download list (lines of other text, elements other than items, items
// without a good hash, size or name), which a rewrite of the list would lose.
struct DownloadListFile {
  // Damage described at most this often; the rest is counted.
  static constexpr size_t kDescribed = 3;

  std::vector<DownloadRecord> records;
  std::vector<std::string> damage;  // "line 7: item with a bad hash (0123)", the first few
  size_t damageCount = 0;

  // "line 7: ...; line 9: ...; and 12 more", or empty.
  std::string damageText() const;
};

// Reads the download list file (at most kDownloadListLimit bytes, and its first
// kMaxDownloadListItems items; a longer file counts as damaged). Throws FileError when the file
// cannot be read, StateFileRefused when it is not a regular file or is too big, and
// STTSyntaxError when its indentation is broken.
DownloadListFile readDownloadList(const std::string& fileName);
// The items of readDownloadList alone.
std::vector<DownloadRecord> readDownloadRecords(const std::string& fileName);
// Writes the download list file, replacing it whole as saveSettings does.
void writeDownloadRecords(const std::vector<DownloadRecord>& records, const std::string& fileName);

}  // namespace mivel
