#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/SQLite.h"
#include "runtime/Object.h"
#include "runtime/SemaphoreResource.h"
#include "search/NyKeyInformation.h"

namespace mivel {

using KeyList = std::vector<std::shared_ptr<NyKeyInformation>>;

// The node's search index: every key it knows, one row per file hash, in an in-memory
// temporary table that starts empty on every run. Every operation holds the table's numbered
// lock (re-entrant) for its whole run; failures are written to dead.log and thrown on.
class KeyTable : public Object {
 public:
  // Opens the database file (the engine passes "keytable.db") and creates the table.
  KeyTable(std::string fileName, SemaphoreResource& locks, uint32_t lockNumber);
  ~KeyTable() override;

  void lock() { locks_.lock(lockNumber_); }
  void unlock() { locks_.unlock(lockNumber_); }
  NumberedLock hold() { return NumberedLock(locks_, lockNumber_); }

  void open();
  void close();
  // Closes, opens again and re-creates the (then empty) table.
  void reopen();
  // Stores the keys in order; a key replaces any row of the same hash.
  void addKeyArray(const KeyList& keys);
  // Keys of that hash whose timer has not run out.
  KeyList searchHash(std::span<const uint8_t> hash, uint32_t limit);
  // Keys whose names hold every word and none of the "-"words; "%" and an even number of
  // hexadecimal digits is a hash search instead. An empty text, one with a zero byte, or one
  // of nothing but blanks and minus signs finds nothing.
  KeyList searchWords(std::string_view text, uint32_t limit);
  void logSql(const std::string& text);
  // As searchWords, but ordered by size modulo a random divisor: each call a different cut of a
  // large result.
  KeyList searchWordsShuffled(std::string_view text, uint32_t limit);
  KeyList searchTripForward(const std::string& trip, uint32_t limit) {
    return searchTrip(trip, limit);
  }
  KeyList searchTrip(const std::string& trip, uint32_t limit);
  uint32_t length();
  // Removes the key of that file if it names that holder; another holder's key stays.
  void removeKey(std::span<const uint8_t> hash, uint32_t size, uint32_t address, uint16_t port);
  // Removes the n keys closest to expiry.
  void trim(uint32_t n);
  void clear();
  // Ages every key by one (tick) or thirty (tick30) and drops the expired ones.
  void tick();
  void tick30();
  // Drops the keys whose timer has run out (they arrive that way too) and hands the memory the
  // database no longer needs back; returns how many keys went.
  uint32_t removeExpired();

  // Whether a search text is refused without touching the database.
  static bool rejected(std::string_view text);

 private:
  SQLite& db();
  void createSchema();
  enum class Access { kRead, kWrite };
  // Runs body under the table's lock; writes inside BEGIN and COMMIT (committed on every way
  // out). A failure logs `failure` (when given) and goes on to the caller.
  template <class Body>
  auto run(Access access, const char* failure, Body body);
  KeyList searchWordsWith(std::string_view text, uint32_t limit, bool shuffled);
  static std::shared_ptr<NyKeyInformation> readKey(const SQLiteStatement& statement);

  std::string fileName_;
  std::unique_ptr<SQLite> connection_;
  SemaphoreResource& locks_;
  uint32_t lockNumber_;
};

}  // namespace mivel
