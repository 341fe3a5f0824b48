/*
 * Tests recovery of a damaged cache index. setAsideDamagedIndex moves an unreadable index file
 * aside, and rebuildIndex fills a fresh CacheHeaderTable from the block databases in the cache
 * folder. Names come from what the set-aside index still holds or from facts stored in each
 * database. RebuiltIndex runs that rebuild, with IndexRepair carrying the paths in and the lists
 * and report out; cache file names carry a digest that digestOfCacheFileName gives back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/IndexRecovery.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "support/CacheFixture.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;

// A fresh index made from the fixture's cache folder, with what the damaged index at `damaged`
// still tells.
struct RebuiltIndex {
  // locks is declared before table, so it is built first. withLock then creates semaphore 0 on it
  // while table is being initialised, so the table is handed a lock that exists.
  RebuiltIndex(test::CacheFixture& f, const std::string& damaged)
      : table((f.dir / "fresh").string(), withLock(locks), 0) {
    // indexPath and setAside are filled in before rebuildIndex, which reads the surviving names
    // from setAside.
    repair.indexPath = f.configuration->indexDatabasePath();
    repair.setAside = damaged;
    rebuildIndex(table, f.configuration->cacheFolder(), repair);
  }
  static SemaphoreResource& withLock(SemaphoreResource& locks) {
    locks.create(0);
    return locks;
  }
  SemaphoreResource locks;
  CacheHeaderTable table;
  IndexRepair repair;
};

TEST(IndexRecoveryTest, onlyADamagedIndexIsSetAsideAndNeverOverAnEarlierOne) {
  test::CacheFixture f;
  const std::string path = f.configuration->indexDatabasePath();
  CacheHeader row;
  row.hash = md5(std::string_view("x"));
  row.size = 1;
  f.index().insert(row);
  // setAsideDamagedIndex returns nothing for an index that opens, and nothing for a path with no
  // file.
  EXPECT_FALSE(setAsideDamagedIndex(path)) << "a sound index stays";
  EXPECT_FALSE(setAsideDamagedIndex((f.dir / "cache" / "none.db").string())) << "nor is one made";
  f.index().close();

  const std::vector<uint8_t> garbage = test::randomBytes(9000, 31);
  // Runs twice with the same garbage. The first pass goes to "index.db.bad" and the second to
  // "index.db.bad.1", so the earlier file is kept.
  for (const char* expected : {"index.db.bad", "index.db.bad.1"}) {
    test::writeFile(path, garbage);
    // The journal beside the index is removed along with it.
    test::writeFile(path + "-journal", {1, 2, 3});
    auto repair = setAsideDamagedIndex(path);
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->setAside, (f.dir / "cache" / expected).string());
    // The damage text is SQLite's message for a file that is not a database.
    EXPECT_EQ(repair->damage, "file is not a database");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + "-journal"));
    EXPECT_EQ(test::readFile(repair->setAside), garbage) << "kept as it was";
  }
  EXPECT_EQ(test::readFile((f.dir / "cache" / "index.db.bad").string()), garbage);
}

TEST(IndexRecoveryTest, wholeBlockDatabasesBecomeCompleteEntriesAgain) {
  test::CacheFixture f;
  // 3*65536+10 bytes need 4 blocks, numbered 0 to 3.
  const auto named = test::randomBytes(3 * 65536 + 10, 32);
  const auto unnamed = test::randomBytes(65536, 33);
  const std::vector<uint8_t> empty;
  const auto partial = test::randomBytes(3 * 65536, 34);
  const auto corrupt = test::randomBytes(2 * 65536 + 1, 35);
  const auto gap = test::randomBytes(3 * 65536, 36);
  test::makeEntry(f, named, "named.bin", {0, 1, 2, 3}, true);
  test::makeEntry(f, empty, "empty.txt", {}, true);
  test::makeEntry(f, partial, "partial.bin", {0, 1}, false);
  test::makeEntry(f, corrupt, "corrupt.bin", {0, 1, 2}, true, 1);
  test::makeEntry(f, gap, "gap.bin", {0, 2}, false);
  test::makeEntry(f, unnamed, "unnamed.bin", {0}, true);
  // What can still be read of the damaged index: the names of some files, not of others.
  f.index().remove(md5(empty), 0);
  f.index().remove(md5(unnamed), unnamed.size());
  f.index().close();
  const std::string old = (f.dir / "old index").string();
  fs::copy_file(f.configuration->indexDatabasePath(), old);
  // A short file in the cache folder that is not a block database; it is not counted.
  test::writeFile((f.dir / "cache" / "notes.db").string(), {1, 2, 3});

  RebuiltIndex rebuilt(f, old);
  CacheHeaderTable& fresh = rebuilt.table;
  IndexRepair& repair = rebuilt.repair;

  // A recovered file is listed by name when the damaged index still has its row, and otherwise by
  // its digest in hex.
  std::vector<std::string> recovered = repair.recovered;
  std::sort(recovered.begin(), recovered.end());
  std::vector<std::string> expected = {"named.bin", toHex(md5(empty)), toHex(md5(unnamed))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recovered, expected);
  // Databases missing a block or holding a bad one are reported rather than entered.
  EXPECT_EQ(repair.notWhole.size(), 3u) << "partial, corrupt, gap";
  for (const auto* content : {&named, &empty, &unnamed}) {
    auto row = fresh.lookup(md5(*content), content->size());
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isCompleted());
    // blockCountOf gives 0 for the empty file, 1 for 65536 bytes and 4 for named.
    EXPECT_EQ(row->bitmap.count(kMaxBlocks), blockCountOf(content->size()));
  }
  // Only the three whole files got rows.
  EXPECT_EQ(fresh.count(), 3u);
  EXPECT_TRUE(fs::exists(cacheFilePath(f.configuration->cacheFolder(), md5(partial))))
      << "nothing is deleted";
  EXPECT_NE(repair.recoveryText().find("3 cached files recovered"), std::string::npos)
      << repair.recoveryText();
}

TEST(IndexRecoveryTest, aBlockDatabaseNamesItsFileWhenTheIndexCannot) {
  test::CacheFixture f;
  const auto recorded = test::randomBytes(2 * 65536 + 3, 37);
  const auto old = test::randomBytes(65536 + 1, 38);
  const auto otherSize = test::randomBytes(65536 + 2, 39);
  const auto indexed = test::randomBytes(65536 + 4, 40);
  // Facts as the encoder and the downloader record them; the database of `old` predates them,
  // and the one of `otherSize` names a file of another size under the same digest.
  auto record = [&](const std::vector<uint8_t>& content, const std::string& name, uint64_t size) {
    auto db = openBlockDatabase(cacheFilePath(f.configuration->cacheFolder(), md5(content)));
    // Two facts for the same size. The rebuilt row below takes the first one, with mtime
    // 1700000000, and not "later.bin".
    recordFileFacts(*db, CachedFileFacts{name, size, 1700000000});
    recordFileFacts(*db, CachedFileFacts{"later.bin", size, 1});
  };
  test::makeEntry(f, recorded, "recorded.bin", {0, 1, 2}, true);
  record(recorded, "レコード.bin", recorded.size());
  test::makeEntry(f, old, "old.bin", {0, 1}, true);
  test::makeEntry(f, otherSize, "other.bin", {0, 1}, true);
  // Facts recorded for one byte more than the file, so they do not match the entry's size.
  record(otherSize, "wrong size.bin", otherSize.size() + 1);
  test::makeEntry(f, indexed, "indexed.bin", {0, 1}, true);
  record(indexed, "from the database.bin", indexed.size());
  // Only the row of `indexed` can still be read from the damaged index.
  for (const auto* content : {&recorded, &old, &otherSize}) {
    f.index().remove(md5(*content), content->size());
  }
  f.index().close();
  const std::string damaged = (f.dir / "old index").string();
  fs::copy_file(f.configuration->indexDatabasePath(), damaged);

  RebuiltIndex rebuilt(f, damaged);
  CacheHeaderTable& fresh = rebuilt.table;

  struct Expected {
    const std::vector<uint8_t>* content;
    std::string name;
    uint32_t mtime;
  };
  // Without a usable name, a row is named by its digest in hex with mtime 0. A row still readable
  // in the damaged index keeps that name over the database's facts.
  for (const Expected& e :
       {Expected{&recorded, "レコード.bin", 1700000000}, Expected{&old, toHex(md5(old)), 0},
        Expected{&otherSize, toHex(md5(otherSize)), 0}, Expected{&indexed, "indexed.bin", 0}}) {
    SCOPED_TRACE(e.name);
    auto row = fresh.lookup(md5(*e.content), e.content->size());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, e.name);
    EXPECT_EQ(row->mtime, e.mtime);
    EXPECT_TRUE(row->isCompleted());
  }
}

TEST(IndexRecoveryTest, cacheFileNamesGiveBackTheirDigest) {
  const std::vector<uint8_t> digest = fromHex("fbff00ff0000000000000000000000fe");
  const std::string name = cacheFileName(digest);
  // This digest gives a file name holding both a space and a dash, and the round trip must still
  // give back the digest.
  ASSERT_NE(name.find(' '), std::string::npos);
  ASSERT_NE(name.find('-'), std::string::npos);
  EXPECT_EQ(digestOfCacheFileName(name), digest);
  // Other files of the folder, a bare suffix and near-miss names must give no digest.
  for (const char* other : {"index.db", "notes.db", "AAAAAAAAAAAAAAAAAAAAAA__", ".db",
                            "AAAAAAAAAAAAAAAAAAAAAB__.db", "AAAAAAAAAAAAAAAAAAAAAAAA.db"}) {
    EXPECT_FALSE(digestOfCacheFileName(other)) << other;
  }
}

}  // namespace
}  // namespace mivel
