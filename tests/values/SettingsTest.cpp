/*
 * Covers the settings file and the download list, both stored as STT trees. loadSettings finds
 * each setting by name at any depth and applies every good value. For each bad or missing one it
 * returns a problem text with path, line and kept value, and it can echo notes to a stream.
 * saveSettings writes a fixed layout under mivel and basic config, adding optional lines such as
 * LabKeyLimit and bind only when they differ from the defaults. Download records round-trip
 * through writeDownloadRecords and readDownloadRecords or readDownloadList, which skip bad items
 * and describe them as damage. Failed writes leave the old file untouched, and oversized files or
 * a FIFO are refused before reading.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/FileError.h"
#include "platform/Hex.h"
#include "platform/StateFile.h"
#include "runtime/Locker.h"
#include "support/TempDir.h"
#include "values/Settings.h"
#include "values/Variant.h"

namespace mivel {
namespace {

// Binary mode so \r\n line ends are written exactly as given.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Reads the whole file in binary mode so the saved bytes can be compared exactly.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsTest, InitialConfigurationRoundTrips) {
  test::TempDir dir;
  const std::string file = (dir / "mivel.stt").string();
  Configuration saved;
  saveSettings(saved, file);
  // Keywords with a leading or trailing space are quoted; the others are written bare.
  EXPECT_EQ(readText(file),
            "mivel:\r\n"
            "\tbasic config:\r\n"
            "\t\tport = 3129\r\n"
            "\t\tspeed = 120\r\n"
            "\t\tgroup:\r\n"
            "\t\t\t_ = 【もせ】音楽情報交換スレ【アルバム】\r\n"
            "\t\t\t_ = '自主制作映画 '\r\n"
            "\t\t\t_ = 合法\r\n"
            "\t\tDownloadFolder = down\r\n"
            "\t\tUploadFolder = up\r\n"
            "\t\tCacheFolder = cache\r\n");

  // Every field starts at a value unlike the saved one, so each check below proves the file set
  // it.
  Configuration loaded;
  loaded.setListeningPort(1);
  loaded.setLineSpeed(2);
  loaded.setKeywords({"a", "b", "c"});
  loaded.setDownloadFolder("x");
  loaded.setUploadFolder("y");
  loaded.setCacheFolder("z");
  std::ostringstream echo;
  loadSettings(loaded, file, &echo);
  EXPECT_EQ(loaded.listeningPort(), 3129);
  EXPECT_EQ(loaded.lineSpeed(), 120);
  EXPECT_EQ(loaded.keywords(), saved.keywords());
  EXPECT_EQ(loaded.keyword(1), "自主制作映画 ");
  EXPECT_EQ(loaded.downloadFolder(), "down");
  EXPECT_EQ(loaded.uploadFolder(), "up");
  EXPECT_EQ(loaded.cacheFolder(), "cache");
  // The echo stream receives one summary line naming the three folders.
  EXPECT_EQ(echo.str(), "folders: download down, upload up, cache cache\n");
}

TEST(SettingsTest, PacingRoundTripsAndAnOlderFileKeepsTheOldPacing) {
  test::TempDir dir;
  const std::string file = (dir / "mivel.stt").string();
  Configuration saved;
  // Zero is a valid cap and pace, distinct from the defaults, and must survive the round trip.
  saved.setUploadRateCap(0);
  saved.setDownloadRateCap(2500);
  saved.setLocalWorkPace(0);
  saveSettings(saved, file);
  Configuration loaded;
  loadSettings(loaded, file);
  EXPECT_EQ(loaded.uploadRateCap(), 0);
  EXPECT_EQ(loaded.downloadRateCap(), 2500);
  EXPECT_EQ(loaded.localWorkPace(), 0);

  // Written before the pacing existed: nothing about it, and it stays as it always was.
  writeText(file,
            "mivel:\r\n\tbasic config:\r\n\t\tport = 3129\r\n\t\tspeed = 120\r\n"
            "\t\tgroup:\r\n\t\t\t_ = a\r\n\t\t\t_ = b\r\n\t\t\t_ = c\r\n"
            "\t\tDownloadFolder = down\r\n\t\tUploadFolder = up\r\n\t\tCacheFolder = cache\r\n");
  loadSettings(loaded, file);
  EXPECT_EQ(loaded.uploadRateCap(), 0) << "values not in the file are left as they were";
  Configuration fresh;
  loadSettings(fresh, file);
  // A fresh Configuration keeps its default pacing when the file says nothing about it.
  EXPECT_EQ(fresh.uploadRateCap(), Configuration::kRestAfterEachBlock);
  EXPECT_EQ(fresh.downloadRateCap(), Configuration::kRestAfterEachBlock);
  EXPECT_EQ(fresh.localWorkPace(), Configuration::kBlockRestMs);

  // A bad value is reported and keeps the pacing in force; the good ones still apply.
  writeText(file,
            "mivel:\r\n\tbasic config:\r\n\t\tUploadRateCap = -2\r\n"
            "\t\tDownloadRateCap = 0\r\n\t\tLocalWorkPace = fast\r\n");
  Configuration partly;
  // Each problem is "path:line: name = text: reason; kept value stays". Here -2 is below the
  // accepted -1 and fast is no number. DownloadRateCap = 0 is still applied.
  const std::vector<std::string> problems = loadSettings(partly, file);
  EXPECT_EQ(partly.uploadRateCap(), Configuration::kRestAfterEachBlock);
  EXPECT_EQ(partly.downloadRateCap(), 0);
  EXPECT_EQ(partly.localWorkPace(), Configuration::kBlockRestMs);
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      file + ":3: UploadRateCap = -2: not a number from -1 to 8388608; -1 stays"),
            problems.end());
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      file + ":5: LocalWorkPace = fast: not a number from 0 to 86400000; 10 stays"),
            problems.end());
}

TEST(SettingsTest, TheLabKeyLimitIsWrittenOnlyWhenLoweredAndSaidAtLoad) {
  test::TempDir dir;
  const std::string file = (dir / "mivel.stt").string();
  Configuration saved;
  // A key limit below the default 30000 is saved. Loading it reports no problem and echoes a
  // lab-setting note with the limit.
  saved.setKeyLimit(500);
  saveSettings(saved, file);
  EXPECT_NE(readText(file).find("\t\tLabKeyLimit = 500\r\n"), std::string::npos);
  Configuration loaded;
  std::ostringstream echo;
  EXPECT_TRUE(loadSettings(loaded, file, &echo).empty());
  EXPECT_EQ(loaded.keyLimit(), 500);
  EXPECT_NE(echo.str().find("lab setting LabKeyLimit: the key table keeps at most 500 keys"),
            std::string::npos);

  // Saving the defaults writes no LabKeyLimit line.
  saveSettings(Configuration(), file);
  EXPECT_EQ(readText(file).find("LabKeyLimit"), std::string::npos);

  struct Case {
    const char* value;
    bool taken;
  };
  // Accepted values run from 10 to 30000 inclusive. 9, 30001 and text that is no number are
  // reported, and the limit stays at 30000.
  for (const Case& c : {Case{"10", true}, Case{"30000", true}, Case{"9", false},
                        Case{"30001", false}, Case{"many", false}}) {
    writeText(file, std::string("mivel:\r\n\tbasic config:\r\n\t\tLabKeyLimit = ") + c.value +
                        "\r\n");
    Configuration configuration;
    const std::vector<std::string> problems = loadSettings(configuration, file);
    const bool reported = std::any_of(problems.begin(), problems.end(), [](const std::string& p) {
      return p.find("LabKeyLimit") != std::string::npos && p.find("30000 stays") != std::string::npos;
    });
    EXPECT_EQ(reported, !c.taken) << c.value;
    EXPECT_EQ(configuration.keyLimit(), c.taken ? std::atoi(c.value) : 30000) << c.value;
  }
}

TEST(SettingsTest, TheListeningAddressIsWrittenOnlyWhenNotEveryAddressAndABadOneIsNamed) {
  test::TempDir dir;
  const std::string file = (dir / "mivel.stt").string();
  Configuration everywhere;
  // The default listens on every address, so no bind line is written.
  saveSettings(everywhere, file);
  EXPECT_EQ(readText(file).find("bind"), std::string::npos);
  Configuration one;
  one.setBindAddress(0xC0000207);
  saveSettings(one, file);
  // The stored number is written in dotted form, as the expected line shows.
  EXPECT_NE(readText(file).find("\t\tbind = 192.0.2.7\r\n"), std::string::npos);
  Configuration loaded;
  EXPECT_TRUE(loadSettings(loaded, file).empty());
  EXPECT_EQ(loaded.bindAddress(), 0xC0000207u);

  // A host name is not accepted as an address. The earlier value stays and the problem quotes it
  // in dotted form.
  writeText(file, "mivel:\r\n\tbasic config:\r\n\t\tport = 3129\r\n\t\tbind = node.example\r\n");
  Configuration kept;
  kept.setBindAddress(0x7F000001);
  const std::vector<std::string> problems = loadSettings(kept, file);
  EXPECT_EQ(kept.bindAddress(), 0x7F000001u);
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      file + ":4: bind = node.example: not an IPv4 address; 127.0.0.1 stays"),
            problems.end());
}

TEST(SettingsTest, NamesAreFoundAtAnyLevel) {
  test::TempDir dir;
  const auto file = dir / "mivel.stt";
  // Each setting is found wherever it sits: port at top level, speed one level down,
  // DownloadFolder inside group, and UploadFolder and CacheFolder back at the root.
  writeText(file,
            "port = 4464\r\n"
            "mivel:\r\n"
            "\tspeed = 50\r\n"
            "\tdeeper:\r\n"
            "\t\tgroup:\r\n"
            "\t\t\t_ = one\r\n"
            "\t\t\t_ = two\r\n"
            "\t\t\t_ = three\r\n"
            "\t\t\tDownloadFolder = d\r\n"
            "UploadFolder = u\r\n"
            "CacheFolder = c\r\n");
  Configuration configuration;
  EXPECT_TRUE(loadSettings(configuration, file.string()).empty());
  EXPECT_EQ(configuration.listeningPort(), 4464);
  EXPECT_EQ(configuration.lineSpeed(), 50);
  // keyword is indexed from 0, so 2 is the third _ entry under group.
  EXPECT_EQ(configuration.keyword(2), "three");
  EXPECT_EQ(configuration.downloadFolder(), "d");
  EXPECT_EQ(configuration.cacheFolder(), "c");
}

TEST(SettingsTest, ABadValueIsNamedWithItsLineAndTheOtherSettingsStillApply) {
  test::TempDir dir;
  const auto file = dir / "mivel.stt";
  const std::string good =
      "mivel:\r\n"
      "\tbasic config:\r\n"
      "\t\tport = 4001\r\n"
      "\t\tspeed = 50\r\n"
      "\t\tgroup:\r\n"
      "\t\t\t_ = one\r\n"
      "\t\t\t_ = two\r\n"
      "\t\t\t_ = three\r\n"
      "\t\tDownloadFolder = d\r\n"
      "\t\tUploadFolder = u\r\n"
      "\t\tCacheFolder = c\r\n";
  struct Case {
    std::string from, to;  // the line changed
    std::string problem;
  };
  const Case cases[] = {
      {"port = 4001", "port = 70000",
       "mivel.stt:3: port = 70000: not a port from 1 to 65535; 3129 stays"},
      {"port = 4001", "port = 0", "mivel.stt:3: port = 0: not a port from 1 to 65535; 3129 stays"},
      {"port = 4001", "port = 4001x",
       "mivel.stt:3: port = 4001x: not a port from 1 to 65535; 3129 stays"},
      {"speed = 50", "speed = fast",
       "mivel.stt:4: speed = fast: not a speed in KB/s from 1 to 65535; 120 stays"},
      {"speed = 50", "sped = 50", "mivel.stt: speed: not found; 120 stays"},
      {"\t\t\t_ = three\r\n", "", "mivel.stt:5: group keyword 3: not found; '合法' stays"},
      {"UploadFolder = u", "UploadFolder =", "mivel.stt:10: UploadFolder = : no folder named; up stays"},
  };
  for (const Case& c : cases) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    writeText(file, text);
    Configuration configuration;
    std::vector<std::string> problems = loadSettings(configuration, file.string());
    // The file is named as the caller names it.
    for (std::string& problem : problems) problem.replace(0, file.string().size(), "mivel.stt");
    EXPECT_EQ(problems, std::vector<std::string>{c.problem}) << c.to;
    // Only the port cases touch the port, which then keeps its default 3129.
    EXPECT_EQ(configuration.listeningPort(), c.from == "port = 4001" ? 3129 : 4001) << c.to;
    EXPECT_EQ(configuration.cacheFolder(), "c") << "the others still apply";
  }

  Configuration configuration;
  // A missing file throws FileError, unlike a bad value, which is only reported.
  EXPECT_THROW(loadSettings(configuration, (dir / "none.stt").string()), FileError);
}

TEST(DownloadRecordsTest, RoundTripInFileOrder) {
  test::TempDir dir;
  const std::string file = (dir / "download.stt").string();
  // Each record is hash bytes, size, name and an optional from-link flag, the four fields compared
  // below.
  std::vector<DownloadRecord> records = {
      {std::vector<uint8_t>(16, 0x01), 1048576, "example.bin"},
      {std::vector<uint8_t>(16, 0xEF), 0, "日本語 の名前.txt"},
      {std::vector<uint8_t>(16, 0x02), 7, "from a link", true},
  };
  writeDownloadRecords(records, file);
  // A download from a link adds a leaf; the others are written as they always were.
  EXPECT_TRUE(readText(file).starts_with(
      "Download Items:\r\n\tItem:\r\n\t\thash = 01010101010101010101010101010101\r\n"
      "\t\tsize = 1048576\r\n\t\tname = example.bin\r\n\tItem:\r\n"))
      << readText(file);
  // Hashes are written as 32 lower-case hex digits. The link leaf appears only on a record marked
  // as from a link.
  EXPECT_TRUE(readText(file).ends_with("\t\tname = from a link\r\n\t\tlink = 1\r\n"))
      << readText(file);
  auto loaded = readDownloadRecords(file);
  ASSERT_EQ(loaded.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded[i].hash, records[i].hash);
    EXPECT_EQ(loaded[i].size, records[i].size);
    EXPECT_EQ(loaded[i].name, records[i].name);
    EXPECT_EQ(loaded[i].fromLink, records[i].fromLink);
  }
}

TEST(DownloadRecordsTest, ItemsWithABadHashAreSkipped) {
  test::TempDir dir;
  const auto file = dir / "download.stt";
  // A hash must be exactly 32 hex digits: 0123 is too short and zz is not hex. Digit case is
  // accepted either way.
  writeText(
      file,
      "Download Items:\r\n"
      "\tItem:\r\n\t\thash = 0123\r\n\t\tsize = 1\r\n\t\tname = short\r\n"
      "\tItem:\r\n\t\thash = zz23456789abcdef0123456789abcdef\r\n\t\tsize = 1\r\n\t\tname = odd\r\n"
      "\tItem:\r\n\t\thash = 0123456789ABCDEF0123456789abcdef\r\n\t\tsize = 5\r\n\t\tname = "
      "ok\r\n");
  auto loaded = readDownloadRecords(file.string());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "ok");
  EXPECT_EQ(loaded[0].size, 5u);
  EXPECT_EQ(toHex(loaded[0].hash), "0123456789abcdef0123456789abcdef")
      << "upper-case digits read like lower-case ones";
}

// Lowers the largest file this process may write for a scope, so that a write fails half-way
// as it would on a full disk.
class FileSizeLimit {
 public:
  // Saves the current RLIMIT_FSIZE and ignores SIGXFSZ, so crossing the limit makes the write fail
  // with an error instead of ending the process. Only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit before the signal handler, so the signal stays ignored until the old limit
  // is back.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(DownloadRecordsTest, AWriteThatFailsHalfWayLeavesTheFileAsItWas) {
  test::TempDir dir;
  const std::string list = (dir / "download.stt").string();
  const std::string settings = (dir / "mivel.stt").string();
  std::vector<DownloadRecord> records;
  for (uint8_t i = 0; i < 3; ++i) records.push_back({std::vector<uint8_t>(16, i), i, "kept.bin"});
  writeDownloadRecords(records, list);
  Configuration configuration;
  saveSettings(configuration, settings);
  const std::string listBefore = readText(list), settingsBefore = readText(settings);

  records.push_back({std::vector<uint8_t>(16, 9), 9, "new.bin"});
  configuration.setListeningPort(4000);
  {
    // 40 bytes is below the written size of either file, so each write fails part way. The scope
    // ends the limit before the files are read back.
    FileSizeLimit limit(40);
    EXPECT_THROW(writeDownloadRecords(records, list), FileError);
    EXPECT_THROW(saveSettings(configuration, settings), FileError);
  }
  EXPECT_EQ(readText(list), listBefore);
  EXPECT_EQ(readText(settings), settingsBefore);
  // Counts directory entries: only the two target files remain after the failed writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2)
      << "no working file is left behind";
}

TEST(DownloadRecordsTest, AnItemWithAMissingOrBadLeafIsSkippedAndTheOthersLoad) {
  test::TempDir dir;
  const auto file = dir / "download.stt";
  // The first item lacks a name and the second has a size that is no number. Each is skipped
  // whole, and the third item still loads.
  writeText(file,
            "Download Items:\r\n"
            "\tItem:\r\n\t\thash = 0123456789abcdef0123456789abcdef\r\n\t\tsize = 7\r\n"
            "\tItem:\r\n\t\thash = 1123456789abcdef0123456789abcdef\r\n\t\tsize = big\r\n"
            "\t\tname = b\r\n"
            "\tItem:\r\n\t\thash = 2123456789abcdef0123456789abcdef\r\n\t\tsize = 5\r\n"
            "\t\tname = c\r\n");
  auto loaded = readDownloadRecords(file.string());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "c");
}

TEST(DownloadRecordsTest, WhatTheNextSaveWouldLoseIsDamage) {
  test::TempDir dir;
  const auto file = dir / "download.stt";
  const std::string good =
      "\tItem:\r\n\t\thash = 0123456789abcdef0123456789abcdef\r\n"
      "\t\tsize = 5\r\n\t\tname = ok\r\n";
  const std::string item2 = "\tItem:\r\n\t\thash = 1123456789abcdef0123456789abcdef\r\n";
  struct Case {
    std::string what;
    std::string text;
    size_t records;
    std::string damage;  // damageText(), empty when none
  };
  const Case cases[] = {
      {"a list as written", "Download Items:\r\n" + good, 1, ""},
      {"an empty file", "", 0, ""},
      {"comments and blank lines", "# mine\r\n\r\nDownload Items:\r\n" + good, 1, ""},
      {"text that is no element", "Download Items:\r\n" + good + "junk\r\nmore junk\r\n", 1,
       "line 6: 2 lines of text that is not part of a download list"},
      {"an element beside the list", "Other:\r\nDownload Items:\r\n" + good, 1,
       "line 1: not part of a download list"},
      {"an element in the list", "Download Items:\r\n\tx = 1\r\n" + good, 1, "line 2: not an item"},
      {"an item without a name", "Download Items:\r\n" + item2 + "\t\tsize = 5\r\n" + good, 1,
       "line 2: item without a name"},
      {"a negative size", "Download Items:\r\n" + item2 + "\t\tsize = -1\r\n\t\tname = n\r\n", 0,
       "line 2: item with a bad size"},
      {"a size past 64 bits",
       "Download Items:\r\n" + item2 + "\t\tsize = 18446744073709551616\r\n\t\tname = n\r\n", 0,
       "line 2: item with a bad size"},
      {"a bad hash",
       "Download Items:\r\n\tItem:\r\n\t\thash = 0123\r\n\t\tsize = 1\r\n\t\tname = n\r\n", 0,
       "line 2: item with a bad hash"},
      {"a name past its limit",
       "Download Items:\r\n" + item2 +
           "\t\tsize = 1\r\n\t\tname = " + std::string(kMaxDownloadNameBytes + 1, 'n') + "\r\n",
       0, "line 2: item with a name longer than 1024 bytes"},
      {"many faults, the first few told",
       "a = 1\r\nb = 2\r\nc = 3\r\nd = 4\r\ne = 5\r\nDownload Items:\r\n" + good, 1,
       "line 1: not part of a download list; line 2: not part of a download list; line 3: not "
       "part of a download list; and 2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(file, c.text);
    DownloadListFile list = readDownloadList(file.string());
    EXPECT_EQ(list.records.size(), c.records);
    EXPECT_EQ(list.damageText(), c.damage);
    EXPECT_EQ(list.damageCount > 0, !c.damage.empty());
  }
}

TEST(DownloadRecordsTest, AListLongerThanTheLimitIsReadUpToIt) {
  test::TempDir dir;
  const auto file = dir / "download.stt";
  std::vector<DownloadRecord> records;
  // Writes one more record than kMaxDownloadListItems. Each size is its index, and the first two
  // hash bytes hold the index, so no two hashes match.
  for (size_t i = 0; i <= kMaxDownloadListItems; ++i) {
    std::vector<uint8_t> hash(16, 0);
    hash[0] = static_cast<uint8_t>(i);
    hash[1] = static_cast<uint8_t>(i >> 8);
    records.push_back({hash, i, "f.bin"});
  }
  writeDownloadRecords(records, file.string());
  DownloadListFile list = readDownloadList(file.string());
  ASSERT_EQ(list.records.size(), kMaxDownloadListItems);
  EXPECT_EQ(list.records.back().size, kMaxDownloadListItems - 1);
  EXPECT_EQ(list.damageText(), "line " + std::to_string(2 + 4 * kMaxDownloadListItems) +
                                   ": more than a download list may hold (10000 downloads); the "
                                   "rest is not read");
  records.pop_back();
  writeDownloadRecords(records, file.string());
  EXPECT_EQ(readDownloadList(file.string()).damageCount, 0u) << "exactly the limit is whole";
}

TEST(DownloadRecordsTest, BothFilesAreReadWithinTheirSizeLimits) {
  test::TempDir dir;
  // Sparse files: the size alone refuses them, nothing is read.
  const auto settings = dir / "mivel.stt";
  const auto list = dir / "download.stt";
  writeText(settings, "");
  // Growing an empty file one byte past the limit makes a sparse file, without writing its
  // contents.
  std::filesystem::resize_file(settings, kSettingsFileLimit + 1);
  writeText(list, "");
  std::filesystem::resize_file(list, kDownloadListLimit + 1);
  Configuration configuration;
  EXPECT_THROW(loadSettings(configuration, settings.string()), StateFileRefused);
  EXPECT_THROW(readDownloadList(list.string()), StateFileRefused);
  // A FIFO, which has no fixed size, is refused as well.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(loadSettings(configuration, (dir / "pipe").string()), StateFileRefused);
}

}  // namespace
}  // namespace mivel
