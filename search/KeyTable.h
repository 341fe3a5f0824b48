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
  // Who vouches for a row: this node (its own files), or the IPv4 address (host order) of the
  // peer whose link first brought it.
  static constexpr int64_t kOwnSource = -1;

  // Stores the keys in order. This node's own keys replace any row of the same hash. A peer's
  // key lives at most NyKeyInformation::kLongestLife ticks and never displaces what is known:
  // it only refreshes a row of the same hash and size that is not this node's, and only when
  // it has as much life left; it then brings its holder and timer, while the row keeps its name
  // and source. A new row of a hash needs some life left.
  void addKeyArray(const KeyList& keys, int64_t source = kOwnSource);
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
  // Removes n keys: first from the sources that brought the most, cutting the largest down
  // towards the next, each source's keys closest to expiry first; this node's own keys last.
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
