/*
 * Tests searchKeys over a KeyTable held in a temporary folder. The fixture creates lock 0, opens
 * the table on it and adds three keys whose hash is the MD5 of the name and whose trip is the
 * first four letters of the name. The tests cover word searches against "%" plus a hex hash, trip
 * searches, the result limit, table order and input that cannot be a hash.
 */
#include <gtest/gtest.h>

#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/Log.h"
#include "search/KeySearch.h"
#include "support/InTempFolder.h"

namespace mivel {
namespace {

class KeySearchTest : public ::testing::Test, public test::InTempFolder {
 protected:
  KeySearchTest() {
    locks_.create(0);
    table_ = std::make_unique<KeyTable>((dir / "keytable.db").string(), locks_, 0);
    for (const char* name : {"live concert.mp3", "holiday.avi", "notes.txt"}) {
      auto k = std::make_shared<NyKeyInformation>();
      k->setHash(md5(name));
      k->setName(name);
      // The first four letters: "notes.txt" gives "note", which the trip search finds.
      k->setTrip(std::string(name).substr(0, 4));
      k->setTimer(100);
      table_->addKeyArray({k});
    }
  }

  size_t found(const KeySearch& search) { return searchKeys(*table_, search).size(); }

  SemaphoreResource locks_;
  std::unique_ptr<KeyTable> table_;
};

TEST_F(KeySearchTest, aKeywordIsAWordSearchUnlessItStartsWithAPercentSign) {
  const std::string hash = toHex(md5("holiday.avi"));
  EXPECT_EQ(found(keywordSearch("live", 10)), 1u);
  EXPECT_EQ(found(keywordSearch("%" + hash, 10)), 1u);
  // A limit of 0 returns nothing, even for a match.
  EXPECT_EQ(found(keywordSearch("%" + hash, 0)), 0u);
  KeySearch trip{"note", kTripSearch, 10};
  EXPECT_EQ(found(trip), 1u);
  // All three names contain ".", and the limit of 2 caps the result.
  EXPECT_EQ(found(keywordSearch(".", 2)), 2u) << "the limit holds";
}

TEST_F(KeySearchTest, theFrontEndsWordSearchKeepsTheTableOrder) {
  KeyList keys;
  std::vector<std::string> stored;
  for (uint32_t i = 0; i < 20; ++i) {
    auto k = std::make_shared<NyKeyInformation>();
    stored.push_back("part" + std::to_string(100 + i) + ".bin");
    k->setHash(md5(stored.back()));
    k->setName(stored.back());
    k->setSize(70000 + 7919 * i);  // a random divisor would reorder these
    k->setTimer(100);
    keys.push_back(k);
  }
  table_->addKeyArray(keys);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> names;
    for (const auto& k :
         searchKeys(*table_, KeySearch{"part", kWordSearch, 100}, WordOrder::kTableOrder)) {
      names.push_back(k->name());
    }
    // In table order the 20 names come back in the order added, in each of the three rounds.
    EXPECT_EQ(names, stored);
  }
}

TEST_F(KeySearchTest, whatIsNoHashFindsNothingAndRaisesNothing) {
  // Not hex, a wrong length, a bare "%" or an empty keyword each find nothing without throwing.
  for (const std::string& keyword : {std::string("%zz"), std::string("%abc"), std::string("%"),
                                     std::string("%4G"), std::string("")}) {
    EXPECT_EQ(found(keywordSearch(keyword, 10)), 0u) << keyword;
  }
  EXPECT_EQ(found(KeySearch{"xyz", 7, 10}), 0u) << "an unknown mode";
}

}  // namespace
}  // namespace mivel
