/*
 * Exercises KeyTable, a key store in an in-memory SQLite database, through its public calls:
 * storing keys with or without a peer source, ageing them by ticks, trimming, and the hash, trip
 * and word searches. Each test gets a fresh table from the fixture, built in a temporary folder on
 * a semaphore the fixture creates first. Small helpers build keys whose hash, timer and size
 * follow from a name, and read timers and names back as multisets so row order does not matter.
 * Several tests read the dead log, either to check that a search logged no failure or that a
 * failed call logged a line naming it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/Log.h"
#include "search/KeyTable.h"
#include "search/SearchQuery.h"
#include "support/InTempFolder.h"

namespace mivel {
namespace {

// Semaphore id that the fixture creates and then hands to the table, which locks with it on its
// calls.
constexpr uint32_t kLock = 0;

// Builds a key whose hash is the MD5 of hashOf, or of the name when hashOf is empty, so two names
// can share one hash. The size is 1000 per name byte, so "e30" is 3000 bytes; address and port are
// the same for every key.
std::shared_ptr<NyKeyInformation> key(const std::string& name, uint16_t timer = 1500,
                                      const std::string& hashOf = "") {
  auto k = std::make_shared<NyKeyInformation>();
  k->setHash(md5(hashOf.empty() ? name : hashOf));
  k->setName(name);
  k->setTimer(timer);
  k->setSize(static_cast<uint32_t>(name.size() * 1000));
  k->setKey_address(0x7F000001);
  k->setKey_port(3129);
  return k;
}

std::multiset<std::string> names(const KeyList& keys) {
  std::multiset<std::string> result;
  for (const auto& k : keys) result.insert(k->name());
  return result;
}

// Lists every stored timer. The word search does not skip expired keys, and every name these tests
// pass through it holds an "e", so a timer of 0 would still show up here; 1000 is far above any
// row count used.
std::multiset<uint16_t> timers(KeyTable& table) {
  std::multiset<uint16_t> result;
  for (const auto& k : table.searchWordsShuffled("e", 1000)) result.insert(k->timer());
  return result;
}

class KeyTableTest : public ::testing::Test, public test::InTempFolder {
 protected:
  // The semaphore must exist before the table that locks with it is built; table_ is declared
  // after locks_, so it is destroyed first.
  KeyTableTest() {
    locks_.create(kLock);
    table_ = std::make_unique<KeyTable>((dir / "keytable.db").string(), locks_, kLock);
  }

  // When no dead log was written the read yields no characters and the result is empty, which the
  // tests treat as nothing logged.
  std::string deadLogText() {
    std::ifstream in(dir / logs::kDeadLogName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  SemaphoreResource locks_;
  std::unique_ptr<KeyTable> table_;
};

// Each field sits near its range end or holds an unusual value (port 65535, size 0xFFFFFFF0,
// negative mtime, non-ASCII name), so a narrowed or misread column shows up as an inequality of
// the whole key.
TEST_F(KeyTableTest, EveryFieldRoundTrips) {
  auto k = std::make_shared<NyKeyInformation>();
  k->setKey_address(0xC0A80001);
  k->setKey_port(65535);
  k->setBbs_address(0xFFFFFFFE);
  k->setBbs_port(7743);
  k->setSize(0xFFFFFFF0);
  k->setHash(md5(std::string_view("whole")));
  k->setName("日本語の名前.txt");
  k->setTrip("tripABCDEFG");
  k->setBbs_trip(std::vector<uint8_t>{0, 1, 0xFF});
  k->setTimer(65535);
  k->setRef_block(65534);
  k->setMtime(-5);
  k->setIgnore(0xFF);
  k->setKey_version(5);
  k->setMbs_length(12345);
  table_->addKeyArray({k});
  KeyList found = table_->searchHash(k->hash(), 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(*found[0], *k);
}

// The hash keys the table: within one batch the second key overwrites the first, and a later batch
// overwrites again, so one row remains throughout.
TEST_F(KeyTableTest, TheLastKeyOfAHashWins) {
  table_->addKeyArray({key("first", 10, "same"), key("second", 20, "same")});
  EXPECT_EQ(table_->length(), 1u);
  EXPECT_EQ(table_->searchHash(md5("same"), 5)[0]->name(), "second");
  table_->addKeyArray({key("third", 30, "same")});
  EXPECT_EQ(table_->length(), 1u);
  EXPECT_EQ(table_->searchHash(md5("same"), 5)[0]->name(), "third");
}

// tick30 takes 30 from each timer and drops rows that reach 0: 30 goes, 31 becomes 1, 1500 becomes
// 1470. tick then takes 1: the 1 reaches 0 and goes, 1470 becomes 1469.
TEST_F(KeyTableTest, TicksAgeAndDropKeys) {
  table_->addKeyArray({key("e30", 30), key("e31", 31), key("e1500", 1500)});
  table_->tick30();
  EXPECT_EQ(timers(*table_), (std::multiset<uint16_t>{1, 1470}));
  table_->tick();
  EXPECT_EQ(timers(*table_), (std::multiset<uint16_t>{1469}));
  EXPECT_EQ(table_->length(), 1u);
}

// A timer of 1 is not yet expired. The return value is the number of rows deleted, so the second
// call, with nothing left at 0, returns 0.
TEST_F(KeyTableTest, RemoveExpiredDropsOnlyKeysWhoseTimerRanOut) {
  table_->addKeyArray({key("expired", 0), key("left", 1), key("lifelong", 1500)});
  EXPECT_EQ(table_->removeExpired(), 1u);
  EXPECT_EQ(timers(*table_), (std::multiset<uint16_t>{1, 1500}));
  EXPECT_EQ(table_->removeExpired(), 0u);
}

// trim(n) deletes the n rows with the lowest timers: trim(3) takes 1, 2 and 3 and leaves 4 and 5.
// Asking for more rows than exist empties the table, and 0 deletes nothing.
TEST_F(KeyTableTest, TrimRemovesTheKeysClosestToExpiry) {
  table_->addKeyArray({key("e5", 5), key("e1", 1), key("e4", 4), key("e2", 2), key("e3", 3)});
  table_->trim(0);
  EXPECT_EQ(table_->length(), 5u);
  table_->trim(3);
  EXPECT_EQ(timers(*table_), (std::multiset<uint16_t>{4, 5}));
  table_->trim(10);
  EXPECT_EQ(table_->length(), 0u);
}

// Keys as peers 1, 2 and 3 send them.
constexpr int64_t kPeer1 = 0x0A000001;
constexpr int64_t kPeer2 = 0x0A000002;
constexpr int64_t kPeer3 = 0x0A000003;

// A peer's timer is capped at 1800, and a timer of 0 is not stored at all; since the word search
// ignores timers, an empty result means no row was written.
TEST_F(KeyTableTest, APeersKeyLivesNoLongerThanANodeGivesItsOwnKeys) {
  struct Case {
    uint16_t sent;
    int stored;  // -1: not kept
  };
  for (const Case c : {Case{65535, 1800}, Case{1801, 1800}, Case{1800, 1800}, Case{1799, 1799},
                       Case{1, 1}, Case{0, -1}}) {
    SCOPED_TRACE(c.sent);
    table_->clear();
    table_->addKeyArray({key("file.ogg", c.sent)}, kPeer1);
    KeyList found = table_->searchWords("file", 5);  // no timer check
    if (c.stored < 0) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0]->timer(), c.stored);
    }
  }
  // So a flood sent with the highest timer is gone after 60 beats, like any key.
  table_->clear();
  // 65535 is stored as 1800, and 1800 / 30 = 60: after 59 beats 30 remains, and the 60th beat
  // brings it to 0.
  table_->addKeyArray({key("flood.bin", 65535)}, kPeer1);
  for (int beat = 1; beat < 60; ++beat) table_->tick30();
  EXPECT_EQ(table_->length(), 1u);
  table_->tick30();
  EXPECT_EQ(table_->length(), 0u);
}

// The first key comes either from peer 1 or as this node's own; peer 2 then sends the same hash
// with another name, size, address, port and ref block. A refresh needs the same size, a timer at
// least the stored one (1500 passes, 1499 does not) and a row not from this node. It replaces only
// endpoint, ref block and timer, the timer capped at 1800, so 65535 becomes 1800; the name, and
// with it the word index, stays.
TEST_F(KeyTableTest, APeersKeyOnlyRefreshesARowOfTheSameSizeThatIsNotThisNodes) {
  constexpr uint32_t kSize = 150000;
  auto known = key("real concert.ogg", 1500);
  known->setSize(kSize);
  known->setKey_address(0x0A000101);
  known->setKey_port(4000);
  struct Case {
    const char* what;
    bool ownRow;
    uint32_t size;
    uint16_t timer;
    bool refreshed;
  };
  const Case cases[] = {
      {"another size", false, kSize + 1, 1800, false},
      {"a smaller size", false, 10, 65535, false},
      {"the same size with less life", false, kSize, 1499, false},
      {"the same size with as much life", false, kSize, 1500, true},
      {"the same size with more life", false, kSize, 65535, true},
      {"this node's own row", true, kSize, 1800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_->clear();
    table_->addKeyArray({known}, c.ownRow ? KeyTable::kOwnSource : kPeer1);
    // Another holder's key of the same hash, named otherwise.
    auto other = key("renamed.ogg", c.timer, "real concert.ogg");
    other->setSize(c.size);
    other->setKey_address(0x0A000909);
    other->setKey_port(5000);
    other->setRef_block(7);
    table_->addKeyArray({other}, kPeer2);

    KeyList rows = table_->searchHash(known->hash(), 5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->size(), kSize);
    EXPECT_EQ(rows[0]->name(), "real concert.ogg") << "the name it was first known by stays";
    EXPECT_EQ(rows[0]->key_address(), c.refreshed ? 0x0A000909u : 0x0A000101u);
    EXPECT_EQ(rows[0]->key_port(), c.refreshed ? 5000 : 4000);
    EXPECT_EQ(rows[0]->ref_block(), c.refreshed ? 7 : 0);
    EXPECT_EQ(rows[0]->timer(), c.refreshed ? std::min<uint16_t>(c.timer, 1800) : 1500);
    EXPECT_EQ(table_->searchWords("concert", 5).size(), 1u);
    EXPECT_TRUE(table_->searchWords("renamed", 5).empty());
  }

  // This node's own key replaces whatever a peer said of its file.
  table_->clear();
  auto fake = key("fake.ogg", 1800, "real concert.ogg");
  // The peer's row differs in both size and name, which would block a peer's refresh; the own key
  // overwrites it regardless.
  fake->setSize(kSize + 1);
  table_->addKeyArray({fake}, kPeer2);
  table_->addKeyArray({known});
  KeyList rows = table_->searchHash(known->hash(), 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0], *known);
}

TEST_F(KeyTableTest, TrimTakesFromTheLargestSharesFirstAndThisNodesOwnKeysLast) {
  // Peers 1, 2 and 3 brought 10, 4 and 2 keys, and this node has 3 of its own, whose timers are
  // the lowest of all: a trim by timers alone would take them first.
  struct Group {
    std::string word;
    int64_t source;
    int count;
    uint16_t firstTimer;
  };
  const std::vector<Group> groups = {{"alpha", kPeer1, 10, 100},
                                     {"bravo", kPeer2, 4, 100},
                                     {"charlie", kPeer3, 2, 100},
                                     {"mine", KeyTable::kOwnSource, 3, 10}};
  struct Case {
    uint32_t n;
    std::vector<size_t> left;  // in the order of the groups
  };
  // trim levels the shares: it deletes from whichever peer share is largest, lowest timers first,
  // and reaches this node's keys only once every peer share is empty. With n=8, alpha drops from
  // 10 to 4 to meet bravo, then one more from each gives 3 and 3; n=16 takes all 16 peer rows, and
  // n=18 takes 2 of the 3 own keys.
  const Case cases[] = {
      {0, {10, 4, 2, 3}}, {4, {6, 4, 2, 3}},  {8, {3, 3, 2, 3}},  {10, {2, 2, 2, 3}},
      {13, {1, 1, 1, 3}}, {16, {0, 0, 0, 3}}, {18, {0, 0, 0, 1}}, {100, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    table_->clear();
    for (const Group& g : groups) {
      KeyList keys;
      for (int i = 0; i < g.count; ++i) {
        keys.push_back(
            key(g.word + std::to_string(i) + ".bin", static_cast<uint16_t>(g.firstTimer + i)));
      }
      table_->addKeyArray(keys, g.source);
    }
    table_->trim(c.n);
    for (size_t i = 0; i < groups.size(); ++i) {
      KeyList left = table_->searchWords(groups[i].word, 100);
      EXPECT_EQ(left.size(), c.left[i]) << groups[i].word;
      // Within a share the keys closest to expiry go first.
      for (const auto& k : left) {
        // A share that keeps L of its C keys holds timers from firstTimer + C - L up: alpha after
        // n=4 keeps 104 to 109, so 100 to 103 were the ones removed.
        EXPECT_GE(k->timer(), groups[i].firstTimer + groups[i].count - c.left[i]) << k->name();
      }
    }
  }
}

TEST_F(KeyTableTest, ARowStaysInTheShareOfThePeerThatFirstBroughtIt) {
  // Peer 2 refreshes peer 1's key, then floods: the refreshed row must not go with the flood.
  auto real = key("real.ogg", 1500);
  table_->addKeyArray({real}, kPeer1);
  auto refresh = key("real.ogg", 1700);
  refresh->setKey_address(0x0A000202);
  KeyList flood = {refresh};
  for (int i = 0; i < 20; ++i) flood.push_back(key("flood" + std::to_string(i) + ".bin", 65535));
  // A length of 21 shows the refresh joined peer 1's row instead of adding one, so peer 2's share
  // holds 20 rows against peer 1's one.
  table_->addKeyArray(flood, kPeer2);
  ASSERT_EQ(table_->length(), 21u);
  // Trimming 10 takes only from peer 2's share of 20, leaving 10 flood keys; the refreshed row
  // still counts in peer 1's share and survives with its new timer 1700.
  table_->trim(10);
  KeyList rows = table_->searchHash(real->hash(), 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->timer(), 1700);
  EXPECT_EQ(table_->searchWords("flood", 100).size(), 10u);
}

// searchHash skips rows whose timer is 0 and returns nothing for limit 0, while the word and trip
// searches still return expired rows. searchTrip needs the whole trip: "mytri" finds nothing.
TEST_F(KeyTableTest, OnlyTheHashLookupSkipsExpiredKeys) {
  table_->addKeyArray({key("expired", 0), key("alive", 9)});
  EXPECT_TRUE(table_->searchHash(md5("expired"), 5).empty());
  EXPECT_EQ(table_->searchHash(md5("alive"), 5).size(), 1u);
  EXPECT_TRUE(table_->searchHash(md5("alive"), 0).empty());
  EXPECT_EQ(names(table_->searchWords("expired", 5)), (std::multiset<std::string>{"expired"}));
  auto tripped = key("tripped", 0);
  tripped->setTrip("mytrip");
  table_->addKeyArray({tripped});
  EXPECT_EQ(table_->searchTrip("mytrip", 5).size(), 1u);
  EXPECT_EQ(table_->searchTripForward("mytrip", 5).size(), 1u);
  EXPECT_TRUE(table_->searchTrip("mytri", 5).empty());
  EXPECT_TRUE(table_->searchTrip("mytrip", 0).empty());
}

// Words split on spaces and tabs, each must appear in the name, and a leading "-" makes a word one
// that must not appear. "abc def" therefore finds "abcdef.avi" and "ABC def.mp3", and "-abc" alone
// finds every name without "abc". The shuffled search must return the same set.
TEST_F(KeyTableTest, WordSearchIncludesAndExcludes) {
  table_->addKeyArray({key("abc.avi"), key("abcdef.avi"), key("xyz.avi"), key("ABC def.mp3")});
  struct Case {
    std::string text;
    std::multiset<std::string> expected;
  };
  const Case cases[] = {
      {"abc -def", {"abc.avi"}},
      {"abc", {"abc.avi", "abcdef.avi", "ABC def.mp3"}},  // LIKE ignores ASCII case
      {"  avi\t-xyz  ", {"abc.avi", "abcdef.avi"}},
      {"abc def", {"abcdef.avi", "ABC def.mp3"}},
      {"-abc", {"xyz.avi"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(table_->searchWords(c.text, 100)), c.expected) << c.text;
    EXPECT_EQ(names(table_->searchWordsShuffled(c.text, 100)), c.expected) << c.text;
  }
  EXPECT_EQ(table_->searchWords("avi", 2).size(), 2u);
  EXPECT_EQ(table_->searchWordsShuffled("avi", 2).size(), 2u);
  EXPECT_TRUE(table_->searchWords("avi", 0).empty());
  EXPECT_TRUE(table_->searchWordsShuffled("avi", 0).empty());
}

// Whether the name holds the word, ASCII letters in either case, as LIKE compares.
bool holds(std::string name, std::string word) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  return lower(std::move(name)).find(lower(std::move(word))) != std::string::npos;
}

TEST_F(KeyTableTest, WordSearchesReturnTheMatchesInTableOrderUpToTheLimit) {
  // Enough keys that a limit is reached early, late or never, and that the statement cache is
  // worked through.
  std::vector<std::string> stored;
  KeyList keys;
  // Each name ends in " #i", so all 400 are distinct and their insertion order is known; i % 7 ==
  // 3 holds for 57 values (3, 10, ..., 395), which is why a limit of 57 is reached by the last
  // match.
  for (int i = 0; i < 400; ++i) {
    stored.push_back("artist" + std::to_string(i % 7) + " album" + std::to_string(i % 13) +
                     (i % 3 == 0 ? " Live.mp3" : " take.avi"));
    keys.push_back(key(stored.back() + " #" + std::to_string(i)));
    // Keeps the name as the key returns it, so the expected list uses the same text the table
    // gives back.
    stored.back() = keys.back()->name();
  }
  table_->addKeyArray(keys);
  struct Case {
    std::vector<std::string> words;  // "-" first: excluded
    uint32_t limit;
  };
  const Case cases[] = {
      {{"artist3"}, 5},                   // reached at once
      {{"artist3"}, 57},                  // reached with the last match
      {{"artist3"}, 1000},                // never reached
      {{"LIVE", "-album1"}, 30},          // case and exclusion
      {{"album12", "artist5", ".avi"}, 3},
      {{"nothing"}, 30},
      {{"-artist"}, 30},
      {{"mp3"}, 0},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& word : c.words) text += word + " ";
    SCOPED_TRACE(text + "limit " + std::to_string(c.limit));
    // Builds the expected matches in insertion order with holds; searchWords must return exactly
    // the first min(matches, limit) of them, so reordering rows or stopping early fails the check.
    std::vector<std::string> matching;
    for (const auto& name : stored) {
      bool match = true;
      for (const auto& word : c.words) {
        match = match && (word[0] == '-' ? !holds(name, word.substr(1)) : holds(name, word));
      }
      if (match) matching.push_back(name);
    }
    const size_t count = std::min<size_t>(matching.size(), c.limit);
    std::vector<std::string> found;
    for (const auto& k : table_->searchWords(text, c.limit)) found.push_back(k->name());
    EXPECT_EQ(found, std::vector<std::string>(matching.begin(), matching.begin() + count));

    // A random cut of the same matches, as many, each once.
    KeyList shuffled = table_->searchWordsShuffled(text, c.limit);
    ASSERT_EQ(shuffled.size(), count);
    std::set<std::string> distinct;
    for (const auto& k : shuffled) {
      EXPECT_NE(std::find(matching.begin(), matching.end(), k->name()), matching.end());
      distinct.insert(k->name());
    }
    EXPECT_EQ(distinct.size(), count);
  }
  // Many different statements in a row keep giving right answers.
  for (int words = 1; words <= 7; ++words) {
    for (int mask = 0; mask < (1 << words); ++mask) {
      std::string text;
      for (int w = 0; w < words; ++w) {
        text += ((mask >> w) & 1 ? "-x" : "a") + std::to_string(w) + " ";
      }
      ASSERT_NO_THROW(table_->searchWords(text, 10));
    }
  }
  // After all those statements an earlier query still gives its 57 rows, and the empty dead log
  // shows none of the statements failed.
  EXPECT_EQ(table_->searchWords("artist3", 1000).size(), 57u);
  EXPECT_EQ(deadLogText(), "");
}

// Empty, blank, dash-only and NUL-holding texts are rejected, and both searches then return
// nothing without logging; "-b" is accepted as a lone exclusion.
TEST_F(KeyTableTest, RejectedTextsFindNothing) {
  table_->addKeyArray({key("a-b c")});
  for (const std::string& text :
       {std::string(), std::string("   "), std::string("-"), std::string("- -- -"),
        std::string("a\0b", 3), std::string("\t \r\n")}) {
    EXPECT_TRUE(KeyTable::rejected(text)) << text;
    EXPECT_TRUE(table_->searchWords(text, 10).empty()) << text;
    EXPECT_TRUE(table_->searchWordsShuffled(text, 10).empty()) << text;
  }
  EXPECT_FALSE(KeyTable::rejected("-b"));
  EXPECT_FALSE(KeyTable::rejected("a"));
  EXPECT_EQ(deadLogText(), "");
}

// "%" followed by hex digits is a hash lookup, the hex in either case. "%abc" has an odd count and
// falls back to a word search that finds "x%abcx" but not "xabcx", so the "%" is literal. "%zz"
// has an even count, is decoded as hex, and throws.
TEST_F(KeyTableTest, PercentAndHexDigitsIsAHashLookup) {
  table_->addKeyArray({key("target"), key("x%abcx"), key("xabcx")});
  const std::string hex = toHex(md5("target"));
  EXPECT_EQ(names(table_->searchWords("%" + hex, 10)), (std::multiset<std::string>{"target"}));
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(table_->searchWordsShuffled("%" + upper, 10).size(), 1u);
  EXPECT_TRUE(table_->searchWords("%" + toHex(md5("absent")), 10).empty());
  // An odd number of characters after "%" is a word search, the "%" matched literally.
  EXPECT_EQ(names(table_->searchWords("%abc", 10)), (std::multiset<std::string>{"x%abcx"}));
  EXPECT_TRUE(table_->searchWords("%", 10).empty());
  EXPECT_THROW(table_->searchWords("%zz", 10), HexDecodeError);
}

// Each expected name holds the text only when quotes, "%", "_", "\" and "--" match as plain
// characters: "a_b" must not find "axb.avi", and "%.av" finds only "100%.avi". The last two texts
// would match everything if their wildcards were live, so they must find nothing. The unchanged
// row count and the empty dead log show each statement ran as built.
TEST_F(KeyTableTest, HostileWordsMatchLiterallyAndNeverAlterTheSql) {
  const std::vector<std::string> stored = {
      "it's.avi",   "100%.avi", "a_b.avi", "axb.avi", "a--b.avi", "x'); DROP TABLE KEY_TABLE; --",
      "back\\slash"};
  KeyList keys;
  for (const auto& n : stored) keys.push_back(key(n));
  table_->addKeyArray(keys);
  struct Case {
    std::string text;
    std::multiset<std::string> expected;
  };
  const Case cases[] = {
      {"it's", {"it's.avi"}},
      {"'", {"it's.avi", "x'); DROP TABLE KEY_TABLE; --"}},
      {"0%.", {"100%.avi"}},
      {"%.av", {"100%.avi"}},
      {"a_b", {"a_b.avi"}},
      {"a--b", {"a--b.avi"}},
      {"); DROP TABLE KEY_TABLE;", {"x'); DROP TABLE KEY_TABLE; --"}},
      {"'); DROP TABLE KEY_TABLE;", {"x'); DROP TABLE KEY_TABLE; --"}},
      {"x'); -a_b", {"x'); DROP TABLE KEY_TABLE; --"}},
      {"\\", {"back\\slash"}},
      {"%' OR name LIKE '%", {}},
      {"'%_\\", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(table_->searchWords(c.text, 100)), c.expected) << c.text;
    EXPECT_EQ(names(table_->searchWordsShuffled(c.text, 100)), c.expected) << c.text;
  }
  // Excludes the two names with "_" (one is in "KEY_TABLE"), not every name.
  EXPECT_EQ(table_->searchWords("-_", 100).size(), stored.size() - 2);
  EXPECT_EQ(table_->length(), stored.size());
  EXPECT_EQ(deadLogText(), "");
}

// Words reach the SQL only as "?" placeholders. Each parameter wraps its word in "%...%", with a
// "%" in the word escaped by a backslash to match the ESCAPE clause, so "50%" becomes "%50\%%".
// The shuffled form orders by size modulo a bound value, and clearSql returns the statement to its
// bare select with no parameters.
TEST_F(KeyTableTest, QueryBuildersKeepWordsInParameters) {
  SearchQuery select;
  select.addWord("a'b");
  select.addNotWord("50%");
  const std::string where = "name LIKE ? ESCAPE '\\' AND name NOT LIKE ? ESCAPE '\\'";
  EXPECT_EQ(select.limitSql(), "SELECT * FROM key_table WHERE " + where + " LIMIT ?");
  EXPECT_EQ(select.shuffledLimitSql(),
            "SELECT * FROM key_table WHERE " + where + " ORDER BY size % ? LIMIT ?");
  EXPECT_EQ(select.parameters(), (std::vector<std::string>{"%a'b%", "%50\\%%"}));
  select.clearSql();
  EXPECT_EQ(select.sql(), "SELECT * FROM key_table WHERE ");
  EXPECT_TRUE(select.parameters().empty());
}

TEST_F(KeyTableTest, ClearReopenAndFailureLogging) {
  table_->addKeyArray({key("one"), key("two")});
  table_->clear();
  EXPECT_EQ(table_->length(), 0u);
  table_->addKeyArray({key("one")});
  table_->reopen();
  EXPECT_EQ(table_->length(), 0u);  // the table lives in memory only
  table_->addKeyArray({key("again")});
  EXPECT_EQ(table_->length(), 1u);

  // After close every call throws SQLiteException and writes a dead log line naming the call; the
  // word search logs its statement text instead, which holds placeholders and not the words, so
  // "d'e" does not appear in it.
  table_->close();
  EXPECT_THROW(table_->length(), SQLiteException);
  EXPECT_THROW(table_->clear(), SQLiteException);
  EXPECT_THROW(table_->tick(), SQLiteException);
  EXPECT_THROW(table_->tick30(), SQLiteException);
  EXPECT_THROW(table_->addKeyArray({key("x")}), SQLiteException);
  EXPECT_THROW(table_->searchHash(md5("x"), 5), SQLiteException);
  EXPECT_THROW(table_->searchTrip("t", 5), SQLiteException);
  EXPECT_THROW(table_->searchWords("abc -d'e", 5), SQLiteException);
  std::string log = deadLogText();
  for (const char* line :
       {"KeyTableSQL: Exception: length\n", "KeyTableSQL: Exception: clear 1\n",
        "KeyTableSQL: Exception: tick\n", "KeyTableSQL: Exception: tick30\n",
        "KeyTableSQL: Exception: addKeyArray\n", "KeyTableSQL: Exception: searchHash\n",
        "KeyTableSQL: Exception: searchTrip\n",
        "KeyTableSQL: SELECT * FROM key_table WHERE name LIKE ? ESCAPE '\\' AND "
        "name NOT LIKE ? ESCAPE '\\' LIMIT ?\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
  }
  // A working table needs reopen after open, since open alone leaves length throwing.
  table_->open();
  EXPECT_THROW(table_->length(), SQLiteException);  // a fresh connection has no table yet
  table_->reopen();
  EXPECT_EQ(table_->length(), 0u);
}

}  // namespace
}  // namespace mivel
