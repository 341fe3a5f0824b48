#include "search/KeyTable.h"

#include <algorithm>
#include <type_traits>

#include "cache/LikePattern.h"
#include "platform/Clock.h"
#include "platform/Hex.h"
#include "platform/Random.h"
#include "runtime/Log.h"
#include "search/SearchQuery.h"

namespace mivel {

namespace {

const char kInsertSql[] =
    "INSERT INTO KEY_TABLE \n(\n\thash , size , name , trip , timer , \n\tmbs_length , "
    "key_address , key_port , bbs_address , bbs_port , \n\tbbs_trip, ref_block , mtime , "
    "ignore , key_version , source \n)\nvalues (\n\t?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?\n);";

// The statements that store keys, leased once for a whole list.
class KeyWriter {
 public:
  explicit KeyWriter(SQLite& connection)
      : remove_(connection.cached("DELETE FROM KEY_TABLE WHERE hash=?")),
        insert_(connection.cached(kInsertSql)),
        known_(connection.cached("SELECT size, timer, source FROM KEY_TABLE WHERE hash=?")),
        refresh_(connection.cached(
            "UPDATE KEY_TABLE SET trip=?, timer=?, key_address=?, key_port=?, bbs_address=?, "
            "bbs_port=?, bbs_trip=?, ref_block=?, mtime=?, ignore=?, key_version=? "
            "WHERE hash=?")) {}

  // This node vouches for its own files: the key replaces whatever row its hash has.
  void own(const NyKeyInformation& key) {
    remove_->bind(1, key.hash());
    remove_->step();
    remove_->reset();
    insert(key, key.timer(), KeyTable::kOwnSource);
  }

  // A peer can vouch for no more life than a node gives its own keys, and cannot replace a row
  // it disagrees with: which of two sizes is the file's cannot be told before downloading it,
  // and a name changed would hide the file from the words it was found by.
  void received(const NyKeyInformation& key, int64_t source) {
    const uint16_t timer = std::min(key.timer(), NyKeyInformation::kLongestLife);
    known_->bind(1, key.hash());
    known_->step();
    if (!known_->hasRow()) {
      known_->reset();
      if (timer > 0) insert(key, timer, source);
      return;
    }
    const bool refreshes = known_->columnInt64(0) == int64_t{key.size()} &&
                           known_->columnInt64(1) <= timer &&
                           known_->columnInt64(2) != KeyTable::kOwnSource;
    known_->reset();
    if (!refreshes) return;
    refresh_->bind(1, key.trip(), timer, int64_t{key.key_address()}, key.key_port(),
                   int64_t{key.bbs_address()}, key.bbs_port(), key.bbs_trip(), key.ref_block(),
                   key.mtime(), key.ignore(), key.key_version(), key.hash());
    refresh_->step();
    refresh_->reset();
  }

 private:
  void insert(const NyKeyInformation& key, uint16_t timer, int64_t source) {
    insert_->bind(1, key.hash(), int64_t{key.size()}, key.name(), key.trip(), timer,
                  int64_t{key.mbs_length()}, int64_t{key.key_address()}, key.key_port(),
                  int64_t{key.bbs_address()}, key.bbs_port(), key.bbs_trip(), key.ref_block(),
                  key.mtime(), key.ignore(), key.key_version(), source);
    insert_->step();
    insert_->reset();
  }

  CachedStatement remove_;
  CachedStatement insert_;
  CachedStatement known_;
  CachedStatement refresh_;
};

// How many keys to take from each share so that n go and the largest shares come down first:
// every share above a level is cut to it, the level as high as n allows.
std::vector<uint64_t> levelledCuts(const std::vector<uint64_t>& shares, uint64_t n) {
  auto above = [&](uint64_t level) {
    uint64_t sum = 0;
    for (uint64_t share : shares) sum += share > level ? share - level : 0;
    return sum;
  };
  std::vector<uint64_t> cuts(shares.size(), 0);
  if (n == 0 || shares.empty()) return cuts;
  if (above(0) <= n) return shares;
  // The highest level that still frees n: above(level) >= n > above(level + 1).
  uint64_t low = 0;
  uint64_t high = *std::max_element(shares.begin(), shares.end());
  while (low + 1 < high) {
    const uint64_t middle = low + (high - low) / 2;
    (above(middle) >= n ? low : high) = middle;
  }
  uint64_t excess = above(low) - n;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (shares[i] <= low) continue;
    cuts[i] = shares[i] - low;
    // Fewer than the shares above the level: each of them keeps one more than the level.
    if (excess > 0) {
      --cuts[i];
      --excess;
    }
  }
  return cuts;
}

}  // namespace

KeyTable::KeyTable(std::string fileName, SemaphoreResource& locks, uint32_t lockNumber)
    : fileName_(std::move(fileName)), locks_(locks), lockNumber_(lockNumber) {
  auto guard = hold();
  open();
  createSchema();
}

KeyTable::~KeyTable() = default;

void KeyTable::createSchema() {
  try {
    db().exec("DROP TABLE KEY_TABLE");
  } catch (const SQLiteException&) {
    // Nothing left from before: the usual case.
  }
  db().exec(
      "CREATE TEMP TABLE KEY_TABLE(\n\thash blob, size int, name text, trip text, timer int, "
      "\n\tmbs_length int, key_address int, key_port int, bbs_address int, bbs_port int, "
      "\n\tbbs_trip blob, ref_block int, mtime int, ignore int, key_version int, source int)");
  db().exec("CREATE UNIQUE INDEX KEY_TABLE_HASH_IDX on KEY_TABLE(hash)");
  db().exec("CREATE INDEX KEY_TABLE_TIMER_IDX on KEY_TABLE(timer)");
  db().exec("CREATE INDEX KEY_TABLE_NAME_IDX on KEY_TABLE(name)");
}

SQLite& KeyTable::db() {
  if (!connection_) throw SQLiteException("key table is not open", SQLITE_MISUSE);
  return *connection_;
}

void KeyTable::open() {
  auto guard = hold();
  close();
  connection_ = openStandardDatabase(fileName_);
}

void KeyTable::close() {
  auto guard = hold();
  if (connection_) connection_->close();
  connection_.reset();
}

void KeyTable::reopen() {
  auto guard = hold();
  close();
  open();
  // The table was temporary; without it every later operation would fail.
  createSchema();
}

void KeyTable::logSql(const std::string& text) {
  deadLog("KeyTableSQL: " + text);
}

template <class Body>
auto KeyTable::run(Access access, const char* failure, Body body) {
  auto guard = hold();
  try {
    SQLite& connection = db();
    // A single read is a transaction of its own; a BEGIN and END around it would only cost.
    if (access == Access::kRead) return body(connection);
    connection.begin();
    try {
      if constexpr (std::is_void_v<decltype(body(connection))>) {
        body(connection);
        connection.commit();
      } else {
        auto result = body(connection);
        connection.commit();
        return result;
      }
    } catch (...) {
      // What ran before the failure stays; the caller sees the first failure.
      try {
        connection.commit();
      } catch (const SQLiteException&) {
      }
      throw;
    }
  } catch (...) {
    if (failure != nullptr) logSql(failure);
    throw;
  }
}

void KeyTable::addKeyArray(const KeyList& keys, int64_t source) {
  run(Access::kWrite, "Exception: addKeyArray", [&](SQLite& connection) {
    KeyWriter writer(connection);
    for (const auto& key : keys) {
      if (!key) continue;
      if (source == kOwnSource) {
        writer.own(*key);
      } else {
        writer.received(*key, source);
      }
    }
  });
}

std::shared_ptr<NyKeyInformation> KeyTable::readKey(const SQLiteStatement& row) {
  auto key = std::make_shared<NyKeyInformation>();
  key->setHash(row.columnBlobView(0));
  key->setSize(static_cast<uint32_t>(row.columnInt64(1)));
  key->setName(row.columnText(2));
  key->setTrip(row.columnText(3));
  key->setTimer(static_cast<uint16_t>(row.columnInt64(4)));
  key->setMbs_length(static_cast<uint32_t>(row.columnInt64(5)));
  key->setKey_address(static_cast<uint32_t>(row.columnInt64(6)));
  key->setKey_port(static_cast<uint16_t>(row.columnInt64(7)));
  key->setBbs_address(static_cast<uint32_t>(row.columnInt64(8)));
  key->setBbs_port(static_cast<uint16_t>(row.columnInt64(9)));
  key->setBbs_trip(row.columnBlobView(10));
  key->setRef_block(static_cast<uint16_t>(row.columnInt64(11)));
  key->setMtime(static_cast<int32_t>(row.columnInt64(12)));
  key->setIgnore(static_cast<uint8_t>(row.columnInt64(13)));
  key->setKey_version(static_cast<uint8_t>(row.columnInt64(14)));
  return key;
}

KeyList KeyTable::searchHash(std::span<const uint8_t> hash, uint32_t limit) {
  return run(Access::kRead, "Exception: searchHash", [&](SQLite& connection) {
    KeyList keys;
    if (limit == 0) return keys;
    auto select = connection.cached("SELECT * FROM KEY_TABLE WHERE hash=? LIMIT ?");
    select->bind(1, hash, limit);
    for (select->step(); select->hasRow(); select->step()) {
      if (select->columnInt64(4) == 0) continue;  // expired
      keys.push_back(readKey(*select));
      if (keys.size() >= limit) break;
    }
    return keys;
  });
}

KeyList KeyTable::searchTrip(const std::string& trip, uint32_t limit) {
  return run(Access::kRead, "Exception: searchTrip", [&](SQLite& connection) {
    KeyList keys;
    auto select = connection.cached("SELECT * FROM KEY_TABLE WHERE trip = ? LIMIT ?");
    select->bind(1, trip, limit);
    for (select->step(); select->hasRow() && keys.size() < limit; select->step()) {
      keys.push_back(readKey(*select));
    }
    return keys;
  });
}

bool KeyTable::rejected(std::string_view text) {
  if (text.empty()) return true;
  if (text.find('\0') != std::string_view::npos) return true;
  if (text.find_first_not_of(" -") == std::string_view::npos) return true;
  // Blanks of other kinds leave no word either.
  return mivel::searchWords(text).empty();
}

KeyList KeyTable::searchWords(std::string_view text, uint32_t limit) {
  return searchWordsWith(text, limit, false);
}

KeyList KeyTable::searchWordsShuffled(std::string_view text, uint32_t limit) {
  return searchWordsWith(text, limit, true);
}

KeyList KeyTable::searchWordsWith(std::string_view text, uint32_t limit, bool shuffled) {
  if (rejected(text)) return {};
  if (text.front() == '%' && (text.size() - 1) % 2 == 0) {
    return searchHash(fromHex(text.substr(1)), limit);
  }

  SearchQuery select;
  for (std::string_view word : mivel::searchWords(text)) {
    if (word.front() == '-') {
      select.addNotWord(word.substr(1));
    } else {
      select.addWord(word);
    }
  }
  // No separate count: the select is bound by the same limit, so the rows it returns are that
  // count, and a second scan of the table would only double the cost.
  const std::string selectSql = shuffled ? select.shuffledLimitSql() : select.limitSql();
  try {
    return run(Access::kRead, nullptr, [&](SQLite& connection) {
      KeyList keys;
      auto statement = connection.cached(selectSql);
      int index = 1;
      for (const std::string& pattern : select.parameters()) statement->bind(index++, pattern);
      if (shuffled) statement->bind(index++, (randomNumber() % 65536) + 1);
      statement->bind(index, limit);
      for (statement->step(); statement->hasRow(); statement->step()) {
        keys.push_back(readKey(*statement));
        // A long search must not starve the other threads.
        if (shuffled) sleepMs(0);
      }
      return keys;
    });
  } catch (...) {
    logSql(selectSql);
    throw;
  }
}

uint32_t KeyTable::length() {
  return run(Access::kRead, "Exception: length", [&](SQLite& connection) {
    auto statement = connection.cached("SELECT COUNT(*) FROM KEY_TABLE");
    statement->step();
    return statement->hasRow() ? static_cast<uint32_t>(statement->columnInt64(0)) : 0u;
  });
}

void KeyTable::removeKey(std::span<const uint8_t> hash, uint32_t size, uint32_t address,
                         uint16_t port) {
  run(Access::kWrite, "Exception: removeKey", [&](SQLite& connection) {
    auto statement = connection.cached(
        "DELETE FROM KEY_TABLE WHERE hash=? AND size=? AND key_address=? AND key_port=?");
    statement->bind(1, hash, int64_t{size}, int64_t{address}, port);
    statement->step();
  });
}

void KeyTable::trim(uint32_t n) {
  run(Access::kWrite, nullptr, [&](SQLite& connection) {
    std::vector<int64_t> sources;
    std::vector<uint64_t> shares;
    {
      auto count = connection.cached(
          "SELECT source, count(*) FROM KEY_TABLE WHERE source <> ? GROUP BY source");
      count->bind(1, kOwnSource);
      for (count->step(); count->hasRow(); count->step()) {
        sources.push_back(count->columnInt64(0));
        shares.push_back(static_cast<uint64_t>(count->columnInt64(1)));
      }
      count->reset();
    }
    auto cut = connection.cached(
        "DELETE FROM KEY_TABLE WHERE rowid IN (SELECT rowid FROM KEY_TABLE WHERE source=? "
        "ORDER BY timer ASC LIMIT ?)");
    uint64_t left = n;
    const std::vector<uint64_t> cuts = levelledCuts(shares, n);
    for (size_t i = 0; i < sources.size(); ++i) {
      if (cuts[i] == 0) continue;
      cut->bind(1, sources[i], static_cast<int64_t>(cuts[i]));
      cut->step();
      cut->reset();
      left -= cuts[i];
    }
    if (left > 0) {
      cut->bind(1, kOwnSource, static_cast<int64_t>(left));
      cut->step();
      cut->reset();
    }
  });
}

void KeyTable::clear() {
  auto guard = hold();
  bool deleted = false;
  try {
    inCommittedTransaction(db(), [&] {
      db().exec("DELETE FROM KEY_TABLE");
      deleted = true;
    });
  } catch (...) {
    // The log tells a failed delete from a failed commit.
    logSql(deleted ? "Exception: clear 2" : "Exception: clear 1");
    throw;
  }
}

void KeyTable::tick() {
  run(Access::kWrite, "Exception: tick", [&](SQLite& connection) {
    connection.exec("UPDATE KEY_TABLE SET timer = timer - 1");
    connection.exec("DELETE FROM KEY_TABLE WHERE timer <= 0");
  });
}

void KeyTable::tick30() {
  run(Access::kWrite, "Exception: tick30", [&](SQLite& connection) {
    connection.exec("UPDATE KEY_TABLE SET timer = timer - 30");
    connection.exec("DELETE FROM KEY_TABLE WHERE timer <= 0");
  });
}

uint32_t KeyTable::removeExpired() {
  auto guard = hold();
  const uint32_t before = length();
  run(Access::kWrite, "Exception: removeExpired", [&](SQLite& connection) {
    connection.exec("DELETE FROM KEY_TABLE WHERE timer <= 0");
  });
  db().exec("PRAGMA shrink_memory");
  return before - length();
}

}  // namespace mivel
