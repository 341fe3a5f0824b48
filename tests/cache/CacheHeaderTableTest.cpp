/*
 * Tests CacheHeaderTable, an index of cached files kept in an SQLite file, with one row per digest
 * and size. Each row holds a name, mtime, referred count, block bitmap and completion state. The
 * fixture creates semaphore kLock and opens the table on index.db in a temporary folder. Some
 * tests open a second, raw SQLite connection on the same file to write or read behind the table.
 * The tests cover round trips and reopening, NotFound on missing rows, duplicate inserts, how
 * update merges, referred counts, the completed listing, dropping a digest's blocks, and word
 * search whose words are bound as LIKE parameters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "cache/CacheHeaderTable.h"
#include "platform/Md5.h"
#include "runtime/Locker.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

// Semaphore number shared by the fixture's create call and the table, which locks with it.
constexpr uint32_t kLock = 11;

// The hash is the MD5 of the name, so distinct names give distinct keys and the same name gives
// the same key. The fixed mtime 1234 lets round trips be checked.
CacheHeader header(const std::string& name, uint64_t size = 100000) {
  CacheHeader h;
  h.hash = md5(name);
  h.size = size;
  h.name = name;
  h.mtime = 1234;
  return h;
}

// Sorted, so comparisons do not depend on the order in which rows come back.
std::vector<std::string> names(const std::vector<CacheHeader>& headers) {
  std::vector<std::string> result;
  for (const auto& h : headers) result.push_back(h.name);
  std::sort(result.begin(), result.end());
  return result;
}

class CacheHeaderTableTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before path() is used here, and the
  // semaphore is created before the table receives it.
  CacheHeaderTableTest() {
    locks_.create(kLock);
    table_ = std::make_unique<CacheHeaderTable>(path(), locks_, kLock);
  }
  std::string path() const { return (dir_ / "index.db").string(); }

  test::TempDir dir_;
  SemaphoreResource locks_;
  std::unique_ptr<CacheHeaderTable> table_;
};

TEST_F(CacheHeaderTableTest, RowsRoundTripAndSurviveReopening) {
  CacheHeader h = header("movie.avi", 65537);
  h.referred_count = 7;
  h.bitmap.set(1);
  h.completed = 1;
  table_->insert(h);
  EXPECT_EQ(table_->count(), 1u);
  EXPECT_TRUE(table_->exists(h.hash, h.size));
  // The key is digest and size together: size+1 with the same digest is another file.
  EXPECT_FALSE(table_->exists(h.hash, h.size + 1));
  EXPECT_FALSE(table_->lookup(h.hash, h.size + 1).has_value());
  ASSERT_TRUE(table_->lookup(h.hash, h.size).has_value());
  EXPECT_EQ(table_->lookup(h.hash, h.size)->name, "movie.avi");
  // lookupHash matches on the digest alone and returns the row with its size.
  ASSERT_TRUE(table_->lookupHash(h.hash).has_value());
  EXPECT_EQ(table_->lookupHash(h.hash)->size, 65537u);
  EXPECT_FALSE(table_->lookupHash(header("other").hash).has_value());

  // A second table on the same file meets the existing schema and reads the row.
  table_->close();
  CacheHeaderTable again(path(), locks_, kLock);
  CacheHeader found = again.find(h.hash, h.size);
  EXPECT_EQ(found.hash, h.hash);
  EXPECT_EQ(found.size, 65537u);
  EXPECT_EQ(found.name, "movie.avi");
  EXPECT_EQ(found.mtime, 1234u);
  EXPECT_EQ(found.referred_count, 7u);
  EXPECT_EQ(found.bitmap, h.bitmap);
  EXPECT_TRUE(found.isCompleted());
  // toString joins the hash as hex digits, the size, name, mtime and referred count with commas.
  // Bitmap and completion are left out.
  EXPECT_EQ(found.toString(), "c230b67b947d54d28db93a67a46a2850,65537,movie.avi,1234,7");
}

TEST_F(CacheHeaderTableTest, FindAndUpdateOfAMissingRowThrowNotFound) {
  CacheHeader h = header("a");
  try {
    table_->find(h.hash, h.size);
    FAIL();
  } catch (const NotFound& e) {
    // NotFound's what() is the fixed text "cache header".
    EXPECT_STREQ(e.what(), "cache header");
  }
  EXPECT_THROW(table_->update(h), NotFound);
  // The failed update's transaction was closed: the table still takes writes.
  table_->insert(h);
  EXPECT_EQ(table_->count(), 1u);
}

TEST_F(CacheHeaderTableTest, SecondInsertOfTheSameFileFailsAndCommitsNothingNew) {
  CacheHeader h = header("first");
  table_->insert(h);
  // Same digest and size, with an empty name and another mtime. A second insert of a key fails
  // with SQLiteException whatever its other fields hold.
  CacheHeader unnamed = header("first");
  unnamed.name.clear();
  unnamed.mtime = 99;
  EXPECT_THROW(table_->insert(unnamed), SQLiteException);
  CacheHeader renamed = header("first");
  renamed.name = "other";
  EXPECT_THROW(table_->insert(renamed), SQLiteException);
  EXPECT_EQ(table_->count(), 1u);
  // The first row keeps its mtime, so neither failed insert changed it.
  EXPECT_EQ(table_->find(h.hash, h.size).mtime, 1234u);
  // Each failed insert still ended its transaction: another connection can write.
  SQLite other(path(), 42000, "OFF", "MEMORY");
  other.exec("DELETE FROM cache_header_table");
  // The other connection's delete shows up in table_'s count.
  EXPECT_EQ(table_->count(), 0u);
}

TEST_F(CacheHeaderTableTest, UpdateNeverClearsABlockAndKeepsTheStoredName) {
  CacheHeader stored = header("kept");
  stored.bitmap.set(0);
  stored.bitmap.set(5);
  table_->insert(stored);

  CacheHeader change = header("kept");
  change.name.clear();
  change.bitmap.set(6);
  change.mtime = 77;
  change.referred_count = 3;
  change.completed = 1;
  // update ORs the stored bitmap into the new one, giving bits 0, 5 and 6. It takes the stored
  // name when the new one is empty, and overwrites mtime, referred count and completion.
  table_->update(change);
  // The merged bitmap is left in the caller's header too.
  EXPECT_TRUE(change.bitmap.test(0) && change.bitmap.test(5) && change.bitmap.test(6));
  // The stored name is also copied into the caller's header.
  EXPECT_EQ(change.name, "kept");

  CacheHeader found = table_->find(stored.hash, stored.size);
  EXPECT_EQ(found.bitmap.count(kMaxBlocks), 3u);
  EXPECT_EQ(found.name, "kept");
  EXPECT_EQ(found.mtime, 77u);
  EXPECT_EQ(found.referred_count, 3u);
  EXPECT_EQ(found.completed, 1);
}

TEST_F(CacheHeaderTableTest, ReferredCountAddsAndRemoveDeletes) {
  CacheHeader h = header("x");
  table_->insert(h);
  // Counts add up: 5 and then 2 give 7.
  table_->addReferredCount(5, h.hash, h.size);
  table_->addReferredCount(2, h.hash, h.size);
  EXPECT_EQ(table_->find(h.hash, h.size).referred_count, 7u);
  table_->addReferredCount(2, h.hash, h.size + 1);  // no such row: nothing happens
  table_->remove(h.hash, h.size);
  table_->remove(h.hash, h.size);  // already gone: no error
  EXPECT_EQ(table_->count(), 0u);
}

TEST_F(CacheHeaderTableTest, CompletedHeadersAreTheCompleteRowsOnly) {
  for (const char* name : {"done1", "partial", "done2", "unchecked"}) {
    CacheHeader h = header(name);
    // kComplete for the two "done" rows and 0 for "partial"; the next line sets kUnchecked for
    // "unchecked".
    h.completed = std::string(name).starts_with("done") ? CacheHeader::kComplete : 0;
    if (h.name == "unchecked") h.completed = CacheHeader::kUnchecked;
    table_->insert(h);
  }
  // Blocks whose whole file is yet to be checked are not a complete entry.
  EXPECT_EQ(names(table_->completedHeaders()), (std::vector<std::string>{"done1", "done2"}));
  // holdsChecked looks up by digest alone. It is true here, and false for the partial, unchecked
  // and absent digests checked further down.
  EXPECT_TRUE(table_->holdsChecked(header("done1").hash));

  // Every field but the bitmap, which the scan leaves unread, comes back; the stored row keeps
  // its whole bitmap.
  CacheHeader full = header("done3", 3 * 65536 + 1);
  full.completed = CacheHeader::kComplete;
  full.referred_count = 9;
  full.bitmap.fill(full.size);
  table_->insert(full);
  std::optional<CacheHeader> listed;
  for (CacheHeader& row : table_->completedHeaders()) {
    if (row.name == "done3") listed = std::move(row);
  }
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->hash, full.hash);
  EXPECT_EQ(listed->size, full.size);
  EXPECT_EQ(listed->mtime, full.mtime);
  EXPECT_EQ(listed->referred_count, 9u);
  EXPECT_TRUE(listed->isCompleted());
  // The listed row carries an empty bitmap, while find below still returns the full one.
  EXPECT_EQ(listed->bitmap, BlockBitmap());
  EXPECT_EQ(table_->find(full.hash, full.size).bitmap, full.bitmap);
  EXPECT_FALSE(table_->holdsChecked(header("partial").hash));
  EXPECT_FALSE(table_->holdsChecked(header("unchecked").hash));
  EXPECT_FALSE(table_->holdsChecked(header("absent").hash));
}

TEST_F(CacheHeaderTableTest, DroppingBlocksEmptiesEveryRowOfTheHashAndNoOther) {
  // Two sizes of one hash share the block database that goes; another file keeps its row.
  CacheHeader real = header("file", 3 * 65536);
  real.bitmap.fill(real.size);
  real.completed = CacheHeader::kComplete;
  CacheHeader claimed = header("file", 5 * 65536);
  claimed.bitmap.set(4);
  claimed.completed = CacheHeader::kUnchecked;
  CacheHeader other = header("other", 65536);
  other.bitmap.fill(other.size);
  other.completed = CacheHeader::kComplete;
  for (const CacheHeader& h : {real, claimed, other}) table_->insert(h);

  // dropBlocks resets completion to 0 and clears the bitmap of each row of that digest, whatever
  // its size or state, and keeps the row and its name. Rows of other digests are untouched.
  table_->dropBlocks(real.hash);
  for (const CacheHeader& h : {real, claimed}) {
    const CacheHeader row = table_->find(h.hash, h.size);
    EXPECT_EQ(row.completed, 0);
    EXPECT_EQ(row.bitmap, BlockBitmap());
    EXPECT_EQ(row.name, "file") << "the entry stays, with nothing in it";
  }
  EXPECT_FALSE(table_->holdsChecked(real.hash));
  const CacheHeader kept = table_->find(other.hash, other.size);
  EXPECT_TRUE(kept.isCompleted());
  EXPECT_EQ(kept.bitmap, other.bitmap);
}

TEST_F(CacheHeaderTableTest, AStoredBitmapOfTheWrongLengthReadsAsEmpty) {
  // Writes behind the table through a connection of its own, binding the column values in table
  // order.
  SQLite raw(path(), 42000, "OFF", "MEMORY");
  auto insert = raw.prepare("INSERT INTO cache_header_table VALUES(?,?,?,?,?,?,?)");
  // The sixth value is a 100-byte bitmap blob of 0xFF. find reads a blob of the wrong length as an
  // empty bitmap instead of taking its bits.
  insert->bind(1, md5("odd"), 5, "odd", 0, 0, std::vector<uint8_t>(100, 0xFF), 0);
  insert->step();
  CacheHeader found = table_->find(md5("odd"), 5);
  EXPECT_EQ(found.bitmap, BlockBitmap());
}

TEST_F(CacheHeaderTableTest, SearchByWords) {
  for (const char* name : {"alpha movie", "alpha song", "beta movie"}) table_->insert(header(name));
  // "*" matches each row up to the limit. A limit of 0 returns nothing, both for "*" and for
  // words.
  EXPECT_EQ(table_->search("*", 10).size(), 3u);
  EXPECT_EQ(table_->search("*", 2).size(), 2u);
  EXPECT_EQ(table_->search("*", 0).size(), 0u);
  // A word with a leading "-" excludes the names that contain it.
  EXPECT_EQ(names(table_->search("alpha -song", 5)), (std::vector<std::string>{"alpha movie"}));
  // Surrounding spaces and tabs are dropped, and SQLite's LIKE ignores ASCII case, so "MOVIE"
  // finds both lowercase names.
  EXPECT_EQ(names(table_->search("  MOVIE\t", 5)),
            (std::vector<std::string>{"alpha movie", "beta movie"}));
  EXPECT_EQ(table_->search("movie", 1).size(), 1u);
  EXPECT_EQ(table_->search("movie", 0).size(), 0u);
  // No words at all is not a statement SQLite accepts.
  EXPECT_THROW(table_->search("   ", 5), SQLiteException);
}

TEST_F(CacheHeaderTableTest, SearchQueryKeepsWordsOutOfTheSql) {
  CacheHeaderTable::SearchQuery query;
  // Each word becomes "name LIKE ?" and each excluded word "name NOT LIKE ?", joined by AND, with
  // the limit bound last.
  query.addWord("a");
  query.addNotWord("b'--%_\\");
  EXPECT_EQ(query.limitSql(),
            "SELECT * FROM cache_header_table WHERE name LIKE ? ESCAPE '\\' AND "
            "name NOT LIKE ? ESCAPE '\\' LIMIT ?");
  // Words reach SQLite only as bound values wrapped in "%". Inside one, "%", "_" and "\" are
  // escaped with "\" so that they match themselves under ESCAPE '\', while the quote and "--" stay
  // as they are: "b'--%_\" becomes "%b'--\%\_\\%".
  EXPECT_EQ(query.parameters(), (std::vector<std::string>{"%a%", "%b'--\\%\\_\\\\%"}));
}

TEST_F(CacheHeaderTableTest, HostileWordsMatchLiterally) {
  const std::vector<std::string> stored = {"it's.txt",   "100%.txt",
                                           "a_b.txt",    "axb.txt",
                                           "a--b.txt",   "x'; DROP TABLE cache_header_table; --",
                                           "back\\slash"};
  for (const auto& name : stored) table_->insert(header(name));
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // Each case pairs a query with the stored names it must find. "_" finds only names with a
  // literal underscore, so "axb.txt" is not matched, and the quoted OR condition finds nothing.
  const Case cases[] = {
      {"'", {"it's.txt", "x'; DROP TABLE cache_header_table; --"}},
      {"it's", {"it's.txt"}},
      {"%", {"100%.txt"}},
      {"_", {"a_b.txt", "x'; DROP TABLE cache_header_table; --"}},
      {"a_b", {"a_b.txt"}},
      {"a--b", {"a--b.txt"}},
      // A leading "-" excludes: "--" keeps the names without "-".
      {"--", {"it's.txt", "100%.txt", "a_b.txt", "axb.txt", "back\\slash"}},
      {"; DROP TABLE cache_header_table", {"x'; DROP TABLE cache_header_table; --"}},
      {"';", {"x'; DROP TABLE cache_header_table; --"}},
      {"\\", {"back\\slash"}},
      {"%' OR '1'='1", {}},
  };
  for (const Case& c : cases) {
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(table_->search(c.query, 100)), expected) << c.query;
  }
  // "-%" excludes the names containing a literal "%", leaving 6 of the 7.
  EXPECT_EQ(table_->search("-%", 100).size(), stored.size() - 1);
  // The count is unchanged, so the table and its rows are still there after the queries.
  EXPECT_EQ(table_->count(), stored.size());
}

TEST_F(CacheHeaderTableTest, OrdinaryWordsFindWhatTheLiteralLikeFormFinds) {
  for (const char* name : {"Alpha Movie.avi", "alpha song.mp3", "beta movie.mkv", "it's mine",
                           "gamma", "日本語 movie"}) {
    table_->insert(header(name));
  }
  // The same conditions written straight into the SQL, quotes doubled.
  SQLite raw(path(), 42000, "OFF", "MEMORY");
  // Each query sits beside the WHERE condition it must agree with, with quotes doubled inside the
  // literal as SQL requires.
  const std::pair<const char*, const char*> cases[] = {
      {"movie", "name like ('%movie%')"},
      {"alpha -song", "name like ('%alpha%') AND name not like('%song%')"},
      {"it's", "name like ('%it''s%')"},
      {"日本語", "name like ('%日本語%')"},
      {"-movie -a", "name not like('%movie%') AND name not like('%a%')"},
  };
  for (const auto& [query, where] : cases) {
    // The expected names come from SQLite itself, so both sides share its LIKE rules for case and
    // for non-ASCII text.
    auto statement = raw.prepare(std::string("SELECT name FROM cache_header_table WHERE ") + where);
    std::vector<std::string> expected;
    for (statement->step(); statement->hasRow(); statement->step()) {
      expected.push_back(statement->columnText(0));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(table_->search(query, 100)), expected) << query;
  }
}

TEST_F(CacheHeaderTableTest, AnUnopenableFileFailsOnUseNotOnConstruction) {
  std::unique_ptr<CacheHeaderTable> broken;
  // Construction does not fail on a path inside folders that do not exist. The failure to open
  // shows up as SQLiteException on first use.
  ASSERT_NO_THROW(broken = std::make_unique<CacheHeaderTable>(
                      (dir_ / "no" / "such" / "index.db").string(), locks_, kLock));
  EXPECT_THROW(broken->count(), SQLiteException);
  EXPECT_THROW(broken->find(md5("a"), 1), SQLiteException);
}

}  // namespace
}  // namespace mivel
