/*
 * Exercises CacheDecoder, which reads a file's sealed blocks from its block database, writes the
 * plain file into the download folder and updates the file's index row. runDecoder builds a
 * decoder for a content's MD5 and size, then starts and joins it, so every check sees a finished
 * run. The tests cover whole and partial output, gaps and bad blocks, entries whose blocks do not
 * make the file, bitmap repair, collisions with files already present, names from the network, and
 * fitting names to the file system's length limit. CacheFixture supplies the environment, the
 * folders and the index, and makeEntry sets up an entry with chosen blocks and status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cache/BlockStore.h"
#include "cache/CacheDecoder.h"
#include "cache/FileNames.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/Log.h"
#include "support/CacheFixture.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using test::CacheFixture;

using test::makeEntry;

std::shared_ptr<CacheDecoder> runDecoder(CacheFixture& f, const std::vector<uint8_t>& content) {
  auto decoder =
      std::make_shared<CacheDecoder>(f.environment, md5(content), content.size(), f.resource);
  decoder->start();
  decoder->join();
  return decoder;
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t length) {
  // Returns the first length bytes; length must not exceed bytes.size().
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

TEST(CacheDecoderTest, CompleteEntryDecodesWholeAndReplacesThePartialFile) {
  CacheFixture f;
  const auto content = test::randomBytes(2 * 65536 + 100, 1);
  // A complete entry is written under its final name, and the existing "_incomplete_" file for it
  // is removed.
  makeEntry(f, content, "three.bin", {0, 1, 2}, true);
  test::writeFile(f.download("_incomplete_three.bin"), {1, 2, 3});
  auto decoder = runDecoder(f, content);
  EXPECT_EQ(decoder->resultCode(), 0) << decoder->errorMessage();
  EXPECT_EQ(decoder->label(), "three.bin");
  EXPECT_EQ(test::readFile(f.download("three.bin")), content);
  EXPECT_EQ(listing(f.dir / "down"), std::vector<std::string>{"three.bin"});
}

TEST(CacheDecoderTest, EmptyCompleteEntryGivesAnEmptyFile) {
  CacheFixture f;
  // Even a zero-byte complete entry creates its output file.
  makeEntry(f, {}, "empty.txt", {}, true);
  auto decoder = runDecoder(f, {});
  EXPECT_EQ(decoder->resultCode(), 0) << decoder->errorMessage();
  ASSERT_TRUE(fs::exists(f.download("empty.txt")));
  EXPECT_EQ(fs::file_size(f.download("empty.txt")), 0u);
}

std::string taskLog(const CacheFixture& f) {
  std::ifstream in(f.dir / "task.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(CacheDecoderTest, AGapOrABadBlockCutsAPartialOutputAndDropsAnEntryThatClaimsEveryBlock) {
  struct Case {
    std::vector<uint32_t> blocks;
    int corrupt;
    uint8_t completed;
    int keptBlocks;  // -1: nothing is written
    const char* logLine;
    int32_t result;
  };
  // In the first case block 2 is missing, so the partial file stops after blocks 0 and 1 at 131072
  // bytes. In the second case the same gap is marked complete, which counts as a digest mismatch.
  // In the last two cases block 1 is corrupted, and an entry holding every block fails the
  // whole-file check whether it is marked complete or unchecked.
  const Case cases[] = {
      {{0, 1, 3}, -1, 0, 2, "end of block no 2", 0},
      {{0, 1, 3},
       -1,
       CacheHeader::kComplete,
       -1,
       "end of block no 2",
       CacheDecoder::kDigestMismatch},
      {{0, 1, 2, 3}, 1, CacheHeader::kComplete, -1, "md5 sum error", CacheDecoder::kDigestMismatch},
      {{0, 1, 2, 3},
       1,
       CacheHeader::kUnchecked,
       -1,
       "md5 sum error",
       CacheDecoder::kDigestMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.completed));
    CacheFixture f;
    // Logs go to this case's folder so taskLog can read them. The folder is reset after the loop
    // so later tests do not log here.
    logs::setDirectory(f.dir.path());
    const auto content = test::randomBytes(3 * 65536 + 5, 2);
    makeEntry(f, content, "gap.bin", c.blocks, c.completed, c.corrupt);
    auto decoder = runDecoder(f, content);
    EXPECT_EQ(decoder->resultCode(), c.result);
    EXPECT_NE(taskLog(f).find(c.logLine), std::string::npos) << taskLog(f);
    const std::string database = cacheFilePath(f.configuration->cacheFolder(), md5(content));
    const CacheHeader row = f.index().find(md5(content), content.size());
    if (c.keptBlocks >= 0) {
      // A partial entry gives the partial file, never under the final name.
      EXPECT_EQ(listing(f.dir / "down"), std::vector<std::string>{"_incomplete_gap.bin"});
      EXPECT_EQ(test::readFile(f.download("_incomplete_gap.bin")),
                prefix(content, static_cast<size_t>(c.keptBlocks) * 65536));
      EXPECT_FALSE(decoder->contentMismatch());
      EXPECT_TRUE(fs::exists(database));
    } else {
      // An entry claiming every block that does not make the file leaves nothing behind, and
      // loses its blocks: they are not served nor announced any more.
      EXPECT_TRUE(listing(f.dir / "down").empty());
      EXPECT_NE(taskLog(f).find("md5 sum error occur in completed file"), std::string::npos);
      EXPECT_TRUE(decoder->contentMismatch());
      EXPECT_FALSE(decoder->outputInPlace());
      EXPECT_EQ(row.completed, 0);
      // The index row loses its complete flag and every bit of its bitmap, and the block database
      // is deleted.
      EXPECT_EQ(row.bitmap.count(4), 0u);
      EXPECT_FALSE(fs::exists(database));
    }
  }
  logs::setDirectory(fs::current_path());
}

TEST(CacheDecoderTest, DownloadedBlocksBecomeACompleteEntryOnlyWhenTheyMakeTheFile) {
  const auto real = test::randomBytes(2 * 65536 + 9, 31);
  const auto other = test::randomBytes(real.size(), 32);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* served;  // the bytes the blocks hold, under the real hash
    bool realFileThere;                  // the download folder holds the real file already
  };
  const Case cases[] = {
      {"right", &real, false},
      {"right, file there already", &real, true},
      {"wrong", &other, false},
      {"wrong, the real file there already", &other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheFixture f;
    // The blocks hold the served bytes under the real file's digest, so each block passes its own
    // check. Only the whole-file MD5 shows whether the content is right.
    test::makeEntryUnder(f, md5(real), *c.served, "f.bin", {0, 1, 2}, CacheHeader::kUnchecked);
    // A partial file the user had written out earlier.
    test::writeFile(f.download("_incomplete_f.bin"), prefix(*c.served, 65536));
    if (c.realFileThere) test::writeFile(f.download("f.bin"), real);
    const std::vector<std::string> before = listing(f.dir / "down");
    auto decoder = runDecoder(f, real);
    // Comparing pointers tells whether this case serves the real bytes.
    const bool right = c.served == &real;
    EXPECT_EQ(decoder->resultCode(), right ? 0 : CacheDecoder::kDigestMismatch)
        << decoder->errorMessage();
    EXPECT_EQ(decoder->checkedWhole(), right);
    EXPECT_EQ(decoder->contentMismatch(), !right);
    EXPECT_EQ(decoder->outputInPlace(), right);
    EXPECT_EQ(f.index().find(md5(real), real.size()).completed, right ? CacheHeader::kComplete : 0);
    EXPECT_EQ(fs::exists(cacheFilePath(f.configuration->cacheFolder(), md5(real))), right);
    if (right) {
      EXPECT_EQ(listing(f.dir / "down"), std::vector<std::string>{"f.bin"});
      EXPECT_EQ(test::readFile(f.download("f.bin")), real);
    } else {
      // Nothing is written: what was there stays as it was.
      EXPECT_EQ(listing(f.dir / "down"), before);
      if (c.realFileThere) {
        EXPECT_EQ(test::readFile(f.download("f.bin")), real);
      }
    }
  }
}

TEST(CacheDecoderTest, BitmapRepairsAreStored) {
  CacheFixture f;
  const auto content = test::randomBytes(2 * 65536, 4);
  makeEntry(f, content, "r.bin", {0, 1}, false);
  CacheHeader row = f.index().find(md5(content), content.size());
  // The row is removed and inserted again with an empty bitmap. The decoder finds both blocks in
  // the database and writes back a count of 2.
  f.index().remove(md5(content), content.size());
  row.bitmap.clear();
  f.index().insert(row);
  EXPECT_EQ(runDecoder(f, content)->resultCode(), 0);
  EXPECT_EQ(f.index().find(md5(content), content.size()).bitmap.count(2), 2u);
}

TEST(CacheDecoderTest, IdenticalFilePresentWritesNothingAndADifferentOneGetsTheHashedName) {
  CacheFixture f;
  const auto content = test::randomBytes(1000, 9);
  makeEntry(f, content, "song.mp3", {0}, true);
  test::writeFile(f.download("song.mp3"), content);
  auto same = runDecoder(f, content);
  // An identical file under the final name ends the run with -1 and "terminate event", and nothing
  // is written.
  EXPECT_EQ(same->resultCode(), -1);
  EXPECT_EQ(same->errorMessage(), "terminate event");
  EXPECT_EQ(listing(f.dir / "down"), std::vector<std::string>{"song.mp3"});

  test::writeFile(f.download("song.mp3"), {9, 9, 9});
  auto other = runDecoder(f, content);
  EXPECT_EQ(other->resultCode(), 0) << other->errorMessage();
  // A different file under the name makes the decoder write to name + "_" + hex MD5 + extension,
  // and the existing file is left untouched.
  const std::string hashed = "song_" + toHex(md5(content)) + ".mp3";
  EXPECT_EQ(test::readFile(f.download(hashed)), content);
  EXPECT_EQ(test::readFile(f.download("song.mp3")), (std::vector<uint8_t>{9, 9, 9}));
  // Once the hashed name holds the file too, nothing more is written.
  EXPECT_EQ(runDecoder(f, content)->resultCode(), -1);
  EXPECT_EQ(listing(f.dir / "down").size(), 2u);

  // A name without an extension ends in a full stop.
  CacheFixture g;
  makeEntry(g, content, "README", {0}, true);
  test::writeFile(g.download("README"), {1});
  EXPECT_EQ(runDecoder(g, content)->resultCode(), 0);
  // A name without an extension still gets the trailing full stop after the hex digest.
  EXPECT_TRUE(fs::exists(g.download("README_" + toHex(md5(content)) + ".")));
}

TEST(CacheDecoderTest, NamesFromTheNetworkStayInsideTheDownloadFolder) {
  struct Case {
    std::string name;
    std::string expected;  // empty: a random ".nazo" name
  };
  // Only the last path part is kept, whichever separator is used, and control characters are
  // dropped. An empty result, "..", a trailing "." or a trailing slash gives a random numeric
  // ".nazo" name. The literal is split so that the escape \x01 ends before 'c'.
  const Case cases[] = {
      {"", ""},
      {"../../x", "x"},
      {"..\\..\\y.txt", "y.txt"},
      {"..", ""},
      {"sub/.", ""},
      {"/etc/passwd", "passwd"},
      {"a\nb\x01"
       "c\x7f.txt",
       "abc.txt"},
      {"dir/", ""},
  };
  for (const Case& c : cases) {
    CacheFixture f;
    const auto content = test::randomBytes(300, 6);
    makeEntry(f, content, c.name, {0}, true);
    auto decoder = runDecoder(f, content);
    EXPECT_EQ(decoder->resultCode(), 0) << c.name << ": " << decoder->errorMessage();
    auto names = listing(f.dir / "down");
    ASSERT_EQ(names.size(), 1u) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]+\\.nazo"))) << names[0];
    } else {
      EXPECT_EQ(names[0], c.expected);
    }
    EXPECT_EQ(test::readFile((f.dir / "down" / names[0]).string()), content);
    // Nothing beside the fixture's own folders.
    EXPECT_EQ(listing(f.dir.path()), (std::vector<std::string>{"cache", "down", "up"})) << c.name;
  }
}

// Whether a text is whole UTF-8 (no sequence cut short).
bool wholeUtf8(const std::string& text) {
  // The lead byte gives the sequence length: below 0x80 one byte, from 0xC0 two, from 0xE0 three,
  // and from 0xF0 four. A stray continuation byte as a lead gives 0 and fails, as does a sequence
  // running past the end. For a three-byte character cut after two bytes, i + 3 exceeds the size.
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(CacheDecoderTest, ANameTooLongForTheFileSystemIsShortenedAndKeepsItsExtension) {
  // A key's name may take 255 bytes in the multi-byte code page, up to half as much again in
  // UTF-8: longer than one file name may be, the more so with the prefix or the hash added.
  std::string name;
  // 120 three-byte characters plus ".txt" make 364 bytes, well over the limit of 255.
  for (int i = 0; i < 120; ++i) name += "名";
  name += ".txt";
  for (bool completed : {true, false}) {
    CacheFixture f;
    const auto content = test::randomBytes(300, 7);
    makeEntry(f, content, name, {0}, completed);
    // A different file under the (shortened) name makes the complete entry take the hashed one.
    if (completed) {
      runDecoder(f, content);
      auto names = listing(f.dir / "down");
      ASSERT_EQ(names.size(), 1u);
      test::writeFile(f.download(names[0]), {1, 2, 3});
    }
    auto decoder = runDecoder(f, content);
    EXPECT_EQ(decoder->resultCode(), 0) << decoder->errorMessage();
    const std::string written = fs::path(decoder->outputPath()).filename().string();
    EXPECT_EQ(test::readFile(decoder->outputPath()), content);
    EXPECT_LE(written.size(), 255u);
    EXPECT_TRUE(written.ends_with(completed ? "_" + toHex(md5(content)) + ".txt" : ".txt"))
        << written;
    EXPECT_TRUE(written.starts_with(completed ? "名名名" : "_incomplete_名名名")) << written;
    EXPECT_TRUE(wholeUtf8(written)) << written;
  }
}

TEST(CacheDecoderTest, FittingANameCutsWholeCharactersAndKeepsShortExtensions) {
  const std::string ext(20, 'e');
  struct Case {
    std::string name;
    size_t max;
    std::string expected;
  };
  // fitFileName keeps an extension and cuts the stem at whole characters. For "abcdef.txt" with
  // max 8, ".txt" leaves 4 bytes for the stem, giving "abcd". In "ab名.txt", the 3-byte character
  // would end past those 4 bytes, so only "ab" stays. A 20-byte extension is not kept whole and
  // the whole name is cut to 8 bytes. ".hidden" is cut like a plain name.
  const Case cases[] = {
      {"short.txt", 9, "short.txt"},
      {"abcdef.txt", 8, "abcd.txt"},
      {"ab名.txt", 8, "ab.txt"},  // the cut would fall inside the character
      {"abcdef." + ext, 8, "abcdef." + ext.substr(0, 1)},  // no extension is that long
      {".hidden", 4, ".hid"},
      {"名名", 4, "名"},
  };
  for (const Case& c : cases) EXPECT_EQ(fitFileName(c.name, c.max), c.expected) << c.name;
}

TEST(CacheDecoderTest, NoBlockDatabaseFails) {
  CacheFixture f;
  const auto content = test::randomBytes(10, 1);
  auto decoder = runDecoder(f, content);
  // Without a block database the run fails with -1 and writes nothing.
  EXPECT_EQ(decoder->resultCode(), -1);
  EXPECT_TRUE(listing(f.dir / "down").empty());
}

}  // namespace
}  // namespace mivel
