#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cache/SQLite.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

class SQLiteTest : public ::testing::Test {
 protected:
  // Opens a new connection each call, so two calls with the same name give two connections to one
  // file, which the busy test relies on.
  SQLite open(const std::string& name = "t.db") {
    return SQLite((dir_ / name).string(), 42000, "OFF", "MEMORY");
  }
  test::TempDir dir_;
};

int64_t scalar(SQLite& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  statement->step();
  EXPECT_TRUE(statement->hasRow());
  return statement->columnInt64(0);
}

TEST_F(SQLiteTest, OpenAppliesThePragmas) {
  SQLite db((dir_ / "t.db").string(), 1234, "OFF", "MEMORY");
  EXPECT_EQ(scalar(db, "PRAGMA cache_size"), 1234);
  // SQLite reports synchronous OFF as 0 and temp_store MEMORY as 2.
  EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 0);
  EXPECT_EQ(scalar(db, "PRAGMA temp_store"), 2);
}

TEST_F(SQLiteTest, OpeningAFileThatCannotBeCreatedThrowsSQLitesMessage) {
  try {
    // The intermediate folders do not exist, so opening fails with SQLITE_CANTOPEN rather than
    // creating them.
    SQLite db((dir_ / "missing" / "folder" / "t.db").string(), 42000, "OFF", "MEMORY");
    FAIL() << "opened";
  } catch (const SQLiteException& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
}

TEST_F(SQLiteTest, FailuresCarrySQLitesCodeAndText) {
  SQLite db = open();
  try {
    db.exec("CREATE TABLEX t(a)");
    FAIL();
  } catch (const SQLiteException& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
  }
  // A missing table fails at prepare time, before any step.
  EXPECT_THROW(db.prepare("SELECT * FROM nowhere"), SQLiteException);
  auto statement = db.prepare("SELECT ?");
  try {
    // The statement has one parameter, so index 2 is out of range.
    statement->bind(2, 1);
    FAIL();
  } catch (const SQLiteException& e) {
    EXPECT_EQ(e.code(), SQLITE_RANGE);
  }
}

TEST_F(SQLiteTest, BusyDatabaseRaisesTheBusyException) {
  SQLite writer = open();
  writer.exec("CREATE TABLE t(a)");
  SQLite other = open();
  // The exclusive transaction holds the lock, so the second connection's write fails with the busy
  // exception.
  writer.exec("BEGIN EXCLUSIVE");
  try {
    other.exec("INSERT INTO t VALUES(1)");
    FAIL();
  } catch (const SQLiteBusyException& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
  }
  writer.commit();
  // Once commit releases the lock, the same write succeeds.
  other.exec("INSERT INTO t VALUES(1)");
}

TEST_F(SQLiteTest, BindWithNoValuesBindsNothing) {
  SQLite db = open();
  auto statement = db.prepare("SELECT ?");
  // Binding no values leaves the parameter unbound, which SQLite reads as NULL.
  statement->bind(1);
  statement->step();
  ASSERT_TRUE(statement->hasRow());
  EXPECT_EQ(sqlite3_column_type(statement->handle(), 0), SQLITE_NULL);
}

TEST_F(SQLiteTest, EveryValueTypeBindsAsTheTableSays) {
  SQLite db = open();
  auto statement = db.prepare(
      "SELECT typeof(?1), ?1, typeof(?2), ?2, typeof(?3), ?3, typeof(?4), ?4, typeof(?5), ?5, "
      "typeof(?6), ?6, typeof(?7), ?7, typeof(?8), ?8");
  // Unsigned values come back through a signed integer: 0xFFFFFFFF and the largest uint64_t both
  // read back as -1, while 250 and 65535 keep their values.
  statement->bind(1, int8_t{-5}, uint8_t{250}, int16_t{-300}, uint16_t{65535}, int32_t{-7},
                  uint32_t{0xFFFFFFFF}, int64_t{-(int64_t{1} << 40)},
                  std::numeric_limits<uint64_t>::max());
  statement->step();
  ASSERT_TRUE(statement->hasRow());
  const int64_t expected[] = {-5, 250, -300, 65535, -7, -1, -(int64_t{1} << 40), -1};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(statement->columnText(2 * i), "integer") << i;
    EXPECT_EQ(statement->columnInt64(2 * i + 1), expected[i]) << i;
  }

  statement = db.prepare("SELECT typeof(?1), ?1, ?2, ?3");
  // float, double and long double all bind as real; each value here is exact in a double.
  statement->bind(1, 1.5f, 2.25, 3.5L);
  statement->step();
  EXPECT_EQ(statement->columnText(0), "real");
  EXPECT_DOUBLE_EQ(sqlite3_column_double(statement->handle(), 1), 1.5);
  EXPECT_DOUBLE_EQ(sqlite3_column_double(statement->handle(), 2), 2.25);
  EXPECT_DOUBLE_EQ(sqlite3_column_double(statement->handle(), 3), 3.5);
}

TEST_F(SQLiteTest, TextsBlobsAndNullBindWhole) {
  SQLite db = open();
  auto statement = db.prepare(
      "SELECT typeof(?1), ?1, typeof(?2), ?2, typeof(?3), ?3, typeof(?4), typeof(?5), "
      "typeof(?6), typeof(?7), typeof(?8)");
  // The embedded zero byte must survive, so the text is bound with its length rather than up to
  // its first zero.
  const std::string withZero("a\0b", 3);
  const std::vector<uint8_t> blob = {0, 1, 2, 0xFF};
  const char* nothing = nullptr;
  // The UTF-16 text reads back as UTF-8; nullptr and a null const char* both bind NULL, and a
  // string literal binds text.
  statement->bind(1, withZero, std::u16string(u"日本"), blob, nullptr, std::string(),
                  std::vector<uint8_t>(), "literal", nothing);
  statement->step();
  ASSERT_TRUE(statement->hasRow());
  EXPECT_EQ(statement->columnText(0), "text");
  EXPECT_EQ(statement->columnText(1), withZero);
  EXPECT_EQ(statement->columnText(2), "text");
  EXPECT_EQ(statement->columnText(3), "日本");
  EXPECT_EQ(statement->columnText(4), "blob");
  EXPECT_EQ(statement->columnBlob(5), blob);
  EXPECT_EQ(statement->columnText(6), "null");
  // Empty values stay an empty text and an empty blob, never NULL.
  EXPECT_EQ(statement->columnText(7), "text");
  EXPECT_EQ(statement->columnText(8), "blob");
  EXPECT_EQ(statement->columnText(9), "text");
  EXPECT_EQ(statement->columnText(10), "null");
}

TEST_F(SQLiteTest, StepResetAndFinalize) {
  SQLite db = open();
  db.exec("CREATE TABLE t(a)");
  auto insert = db.prepare("INSERT INTO t VALUES(?)");
  for (int i = 0; i < 3; ++i) {
    insert->bind(1, i);
    insert->step();
    EXPECT_FALSE(insert->hasRow());
    insert->reset();
  }
  insert->finalize();
  // finalize releases the statement and clears its handle, so a second call has nothing to do.
  EXPECT_EQ(insert->handle(), nullptr);
  insert->finalize();  // nothing left to release
  // No statement remains prepared on the connection.
  EXPECT_EQ(sqlite3_next_stmt(db.handle(), nullptr), nullptr);

  auto none = db.prepare("SELECT a FROM t WHERE a > 10");
  // Before the first step there is no row.
  EXPECT_FALSE(none->hasRow());
  none->step();
  EXPECT_FALSE(none->hasRow());

  auto select = db.prepare("SELECT a FROM t WHERE a >= ? ORDER BY a");
  select->bind(1, 1);
  // The column count is known before stepping; dataCount gives the columns of the current row.
  EXPECT_EQ(select->columnCount(), 1);
  std::vector<int64_t> seen;
  for (select->step(); select->hasRow(); select->step()) {
    EXPECT_EQ(select->dataCount(), 1);
    seen.push_back(select->columnInt64(0));
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  // Bindings survive a reset.
  select->reset();
  select->step();
  EXPECT_EQ(select->columnInt64(0), 1);
}

TEST_F(SQLiteTest, CachedStatementsAreReusedCleanAndNeverOutliveTheirConnection) {
  SQLite db = open();
  db.exec("CREATE TABLE t(a)");
  db.exec("INSERT INTO t VALUES(1), (2), (3)");
  const char* atLeast = "SELECT count(*) FROM t WHERE a >= ?";
  sqlite3_stmt* first;
  {
    auto statement = db.cached(atLeast);
    statement->bind(1, 2);
    statement->step();
    EXPECT_EQ(statement->columnInt64(0), 2);
    // The raw handle is kept to show that the next lease of the same text gets the same prepared
    // statement.
    first = statement->handle();
  }
  {
    auto statement = db.cached(atLeast);
    EXPECT_EQ(statement->handle(), first) << "prepared once";
    // Unbound is NULL, which no row reaches: the last lease's value must not linger.
    statement->step();
    EXPECT_EQ(statement->columnInt64(0), 0);
  }
  // A lease given back in the middle of its rows starts from the first row next time.
  for (int lease = 0; lease < 2; ++lease) {
    auto rows = db.cached("SELECT a FROM t ORDER BY a");
    rows->step();
    EXPECT_EQ(rows->columnInt64(0), 1) << lease;
  }

  // Texts without end keep a bounded number of statements; one lent out meanwhile stays usable.
  auto held = db.cached("SELECT max(a) FROM t");
  // Three times the cache bound of distinct texts must evict old entries; the statement still lent
  // out adds at most one to the count.
  for (size_t n = 0; n < 3 * SQLite::kMaxCachedStatements; ++n) {
    db.cached("SELECT " + std::to_string(n))->step();
  }
  size_t prepared = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(db.handle(), s)) {
    ++prepared;
  }
  EXPECT_LE(prepared, SQLite::kMaxCachedStatements + 1);
  held->step();
  EXPECT_EQ(held->columnInt64(0), 3);

  // Closing finalizes them all, the one still lent out included.
  EXPECT_NO_THROW(db.close());
  // close finalizes the lent statement too, so using it afterwards throws.
  EXPECT_THROW(held->step(), SQLiteException);
}

TEST_F(SQLiteTest, UseAfterCloseOrFinalizeThrowsInsteadOfCrashing) {
  SQLite db = open();
  auto statement = db.prepare("SELECT 1");
  statement->finalize();
  EXPECT_THROW(statement->step(), SQLiteException);
  EXPECT_THROW(statement->bind(1, 1), SQLiteException);
  // Text with no statement prepares to nothing, and stepping it throws.
  auto empty = db.prepare("   ");
  EXPECT_THROW(empty->step(), SQLiteException);
  db.close();
  EXPECT_FALSE(db.isOpen());
  EXPECT_THROW(db.exec("SELECT 1"), SQLiteException);
  EXPECT_THROW(db.prepare("SELECT 1"), SQLiteException);
  // Closing twice must not throw, or the test fails.
  db.close();
}

}  // namespace
}  // namespace mivel
