#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "values/Configuration.h"

namespace mivel {

// The settings file ("mivel.stt"): port, speed, the three keywords and the three folders,
// "QueryLinks" when it is not 1, and the web server's address ("http") while it is on (both
// optional when read). Each name is looked up anywhere in the tree. Throws FileError when the
// file cannot be read,
// STTSyntaxError when it is malformed, NotFound ("<name>: not found") for a missing name and
// ConversionError for a number that is not one; the values read before the failure stay set.
// The three folders are printed to echo, one per line, when it is given.
void loadSettings(Configuration& configuration, const std::string& fileName,
                  std::ostream* echo = nullptr);
// Writes the settings file, replacing it whole: a write cut short leaves the previous file.
void saveSettings(const Configuration& configuration, const std::string& fileName);

// One entry of the download list file ("download.stt").
struct DownloadRecord {
  std::vector<uint8_t> hash;
  uint64_t size = 0;
  std::string name;
};

// Every "Item" of the download list file, in file order. Throws like loadSettings for the file as
// a whole; an item whose hash is not 32 hexadecimal digits, or that lacks a leaf or holds a bad
// one, is skipped.
std::vector<DownloadRecord> readDownloadRecords(const std::string& fileName);
// Writes the download list file, replacing it whole as saveSettings does.
void writeDownloadRecords(const std::vector<DownloadRecord>& records, const std::string& fileName);

}  // namespace mivel
