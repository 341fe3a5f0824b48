/*
 * Checks how completed entries of a cache header table become key records that announce this node.
 * An entry qualifies only when its completed flag marks it complete and its name has a CP932 form,
 * and each key takes the node's address, port and extra text from the configuration. The fixture
 * builds a fresh table in a temporary folder under semaphore kLock, and add() inserts one header
 * per call. A second test shows that a configured text longer than a key's trip field makes the
 * whole listing throw.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/Md5.h"
#include "protocol/WireFormatError.h"
#include "runtime/Log.h"
#include "search/OwnKeys.h"
#include "support/InTempFolder.h"

namespace mivel {
namespace {

constexpr uint32_t kLock = 11;

class OwnKeysTest : public ::testing::Test, public test::InTempFolder {
 protected:
  OwnKeysTest() {
    locks_.create(kLock);
    table_ = std::make_unique<CacheHeaderTable>((dir / "index.db").string(), locks_, kLock);
    configuration_.setOwnAddress(0xC0A80005);
    configuration_.setListeningPort(3129);
    configuration_.setExtraText("mytrip");
  }

  void add(const std::string& name, uint64_t size, uint8_t completed, uint32_t referred = 0) {
    CacheHeader h;
    // Hashing name and size together gives each added entry its own hash; the song check
    // recomputes it as md5("song.mp35000000").
    h.hash = md5(name + std::to_string(size));
    h.size = size;
    h.name = name;
    h.mtime = 1700000000;
    h.referred_count = referred;
    h.completed = completed;
    table_->insert(h);
  }

  SemaphoreResource locks_;
  std::unique_ptr<CacheHeaderTable> table_;
  Configuration configuration_;
};

TEST_F(OwnKeysTest, CompleteEntriesBecomeKeysOfThisNode) {
  add("song.mp3", 5000000, 1, 70000);
  // 2^32 + 7 shows that only the low 32 bits survive in the key's size.
  add("日本語.txt", (uint64_t{1} << 32) + 7, 1);
  add("partial.bin", 100, 0);
  add("unchecked.bin", 100, CacheHeader::kUnchecked);  // every block in, the file not checked
  add("emoji 😀.txt", 10, 1);                           // no CP932 form: left out

  KeyList keys = completedKeys(*table_, configuration_);
  ASSERT_EQ(keys.size(), 2u);
  std::map<std::string, std::shared_ptr<NyKeyInformation>> byName;
  for (const auto& k : keys) byName[k->name()] = k;

  const auto& song = byName.at("song.mp3");
  EXPECT_EQ(song->key_address(), 0xC0A80005u);
  EXPECT_EQ(song->key_port(), 3129);
  EXPECT_EQ(std::vector<uint8_t>(song->hash().begin(), song->hash().end()), md5("song.mp35000000"));
  EXPECT_EQ(song->size(), 5000000u);
  EXPECT_EQ(song->mtime(), 1700000000);
  // A referred count of 70000 keeps only its low 16 bits in ref_block, which is 4464.
  EXPECT_EQ(song->ref_block(), static_cast<uint16_t>(70000));
  EXPECT_EQ(song->trip(), "mytrip");
  EXPECT_EQ(song->key_version(), 5);
  EXPECT_EQ(song->mbs_length(), 8u);
  EXPECT_EQ(song->bbs_address(), 0u);
  EXPECT_EQ(song->ignore(), 0);

  const auto& japanese = byName.at("日本語.txt");
  EXPECT_EQ(japanese->size(), 7u);         // the low 32 bits
  EXPECT_EQ(japanese->mbs_length(), 10u);  // three CP932 characters of two bytes, then ".txt"
  for (const auto& k : keys) {
    // Only a range is checked for the timer, not a fixed value.
    EXPECT_GE(k->timer(), 1500);
    EXPECT_LE(k->timer(), 1799);
  }

  std::ifstream in(dir / logs::kTaskLogName);
  std::stringstream log;
  log << in.rdbuf();
  // The emoji entry is recorded as skipped in the task log rather than raising an error.
  EXPECT_NE(log.str().find("completedKeys: skipped"), std::string::npos) << log.str();

  // One entry on its own goes by the same rule.
  CacheHeader one;
  one.hash = md5("one");
  one.size = 10;
  one.name = "one.bin";
  // Walks the three completed states through ownKey: only kComplete yields a key, while zero and
  // kUnchecked give null.
  for (uint8_t completed : {uint8_t{0}, CacheHeader::kUnchecked, CacheHeader::kComplete}) {
    one.completed = completed;
    EXPECT_EQ(ownKey(one, configuration_) != nullptr, completed == CacheHeader::kComplete)
        << static_cast<int>(completed);
  }
}

TEST_F(OwnKeysTest, ATripTooLongForAKeyIsRefused) {
  add("a", 1, 1);
  // Twelve bytes is one more than the eleven a trip holds, the same limit setTrip enforces on a
  // query, so building the keys throws instead of cutting the text.
  configuration_.setExtraText("twelve bytes");
  EXPECT_THROW(completedKeys(*table_, configuration_), WireFormatError);
}

}  // namespace
}  // namespace mivel
