/*
 * Tests the block store end to end. They check how a file's digest becomes a cache file name, and
 * how each block gets its own cipher key from its number and that digest. Sealing stores the MD5
 * of a block's plain bytes and enciphers the bytes in place; verifying and unsealing succeed only
 * under the same number, digest and hash. The BlockDatabaseTest fixture gives each test a
 * temporary blocks.db and a single file digest. Its rows are written either directly through
 * BlockWriter or through ReceivedBlocks on a second connection, and they are read back through
 * BlockCursor by range or by batch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cache/BlockStore.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

// Returns deterministic bytes, i * 7 + seed modulo 256, so two seeds give different content of the
// same length.
std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

TEST(BlockStoreNamingTest, PlusAndSlashBecomeSpaceAndMinus) {
  // Base64 "+/+/+/+/+/+/+/+/+/+/AA=="
  const std::vector<uint8_t> digest = {0xFB, 0xFF, 0xBF, 0xFB, 0xFF, 0xBF, 0xFB, 0xFF,
                                       0xBF, 0xFB, 0xFF, 0xBF, 0xFB, 0xFF, 0xBF, 0x00};
  // In the name, '+' becomes a space, '/' becomes '-' and '=' becomes '_', and ".db" is appended.
  // cacheFilePath joins the name onto the folder with '/'.
  EXPECT_EQ(cacheFileName(digest), " - - - - - - - - - -AA__.db");
  EXPECT_EQ(cacheFilePath("cache", digest), "cache/ - - - - - - - - - -AA__.db");
  EXPECT_EQ(sanitizeName("a+b/c=="), "a b-c__");
}

TEST(BlockStoreCipherTest, KeysFollowTheBlockNumberAndDigest) {
  const std::vector<uint8_t> digest = md5(std::string_view("file"));
  // Block 0 takes a fixed key from ProtocolKeys whatever the digest. Every other block takes its
  // decimal number, a space and a 32-digit hex string that is the same for each block of this
  // digest.
  EXPECT_EQ(blockKey(0, digest), "quarto");
  EXPECT_EQ(blockKey(1, digest), "1 8c7dd922ad47494fc02c388e12c00eac");
  EXPECT_EQ(blockKey(131071, digest), "131071 8c7dd922ad47494fc02c388e12c00eac");
  // Passing other ProtocolKeys changes only the key of block 0.
  ProtocolKeys other;
  other.blockZeroKey = "other";
  EXPECT_EQ(blockKey(0, digest, other), "other");

  // Zeros enciphered give the RC4 keystream of each key.
  std::vector<uint8_t> zero(8, 0), one(8, 0);
  // The bytes are enciphered in place, so two buffers of zeros come out as the keystreams of two
  // different keys and must differ.
  cryptBlock(0, digest, zero);
  cryptBlock(1, digest, one);
  EXPECT_EQ(toHex(zero), "df85c2f4f425ece2");
  EXPECT_EQ(toHex(one), "830a4933f22cbcc8");
}

TEST(BlockStoreCipherTest, SealedBlocksDifferPerNumberAndVerifyOnlyUnderTheirOwn) {
  const std::vector<uint8_t> digest = md5(std::string_view("file"));
  const std::vector<uint8_t> plain = pattern(65536, 3);
  std::vector<uint8_t> block0 = plain, block1 = plain;
  std::vector<uint8_t> hash0 = sealBlock(0, digest, block0);
  std::vector<uint8_t> hash1 = sealBlock(1, digest, block1);
  // The hash is the MD5 of the plain bytes, so the same content gives the same hash under any
  // block number, while the enciphered bytes differ per number.
  EXPECT_EQ(hash0, md5(plain));
  EXPECT_EQ(hash0, hash1);
  EXPECT_NE(block0, plain);
  EXPECT_NE(block0, block1);

  EXPECT_TRUE(verifyBlock(0, digest, hash0, block0));
  EXPECT_TRUE(verifyBlock(1, digest, hash1, block1));
  // Each of these fails: the wrong block number, another digest, one flipped bit, an all-zero hash
  // or an empty hash.
  EXPECT_FALSE(verifyBlock(1, digest, hash0, block0));  // read under the wrong number
  EXPECT_FALSE(verifyBlock(1, md5(std::string_view("other")), hash1, block1));
  std::vector<uint8_t> flipped = block1;
  flipped[40000] ^= 1;
  EXPECT_FALSE(verifyBlock(1, digest, hash1, flipped));
  EXPECT_FALSE(verifyBlock(1, digest, std::vector<uint8_t>(16, 0), block1));
  EXPECT_FALSE(verifyBlock(1, digest, std::vector<uint8_t>(), block1));

  // unsealBlock deciphers in place and reports whether the result matched the hash, which leaves
  // block1 equal to the plain pattern again.
  ASSERT_TRUE(unsealBlock(1, digest, block1, hash1));
  EXPECT_EQ(block1, plain);
}

// Gives each test a temporary folder, the path of blocks.db inside it, and a single file digest
// that every row is sealed under.
class BlockDatabaseTest : public ::testing::Test {
 protected:
  // Block `no` of a 100-byte pattern, as a row holds it.
  struct Row {
    uint32_t no;
    std::vector<uint8_t> hash, block;
  };
  // The block is sealed in place, so r.block holds enciphered bytes and r.hash holds the MD5 of
  // the plain pattern.
  Row row(uint32_t no, uint8_t seed) const {
    Row r{no, {}, pattern(100, seed)};
    r.hash = sealBlock(no, digest_, r.block);
    return r;
  }
  // The block database holding one row.
  std::unique_ptr<SQLite> databaseWith(const Row& r) const {
    auto db = openBlockDatabase(path());
    createBlockSchema(*db);
    // The row is stored directly with writeSealed, so it skips the checks that ReceivedBlocks
    // makes.
    BlockWriter(*db, digest_).writeSealed(r.no, r.hash, r.block);
    return db;
  }
  // Rows stored through a second connection, as a downloader's.
  void receive(std::initializer_list<Row> rows) const {
    auto db = openBlockDatabase(path());
    // Each call uses its own connection and its own merge lock. finish returning nullopt means no
    // block failed its check, since a failed check makes finish return that block's number.
    std::mutex mergeLock;
    ReceivedBlocks received(*db, mergeLock, digest_);
    for (const Row& r : rows) EXPECT_TRUE(received.add(r.no, r.hash, r.block));
    EXPECT_EQ(received.finish(), std::nullopt);
  }

  std::string path() const { return (dir_ / "blocks.db").string(); }
  test::TempDir dir_;
  const std::vector<uint8_t> digest_ = md5(std::string_view("the file"));
};

TEST_F(BlockDatabaseTest, WrittenBlocksReadBackByRangeAndBatch) {
  // Three blocks, the last one short.
  const std::vector<uint8_t> file = pattern(65536 * 2 + 5, 9);
  {
    auto db = openBlockDatabase(path());
    db->begin();
    createBlockSchema(*db);
    BlockWriter writer(*db, digest_);
    std::vector<uint8_t> buffer;
    // For 65536 * 2 + 5 bytes, blocks 0, 1 and 2 are written, and block 2 holds the 5 left-over
    // bytes. finalize runs before the commit.
    for (uint32_t no = 0; no * kBlockSize < file.size(); ++no) {
      size_t at = no * kBlockSize;
      size_t n = std::min<size_t>(kBlockSize, file.size() - at);
      buffer.assign(file.begin() + at, file.begin() + at + n);
      writer.writePlain(no, buffer);
    }
    writer.finalize();
    db->commit();
    db->close();
  }
  auto db = openBlockDatabase(path());

  std::vector<uint8_t> rebuilt;
  auto cursor = BlockCursor::batch(*db, 0);
  uint32_t expected = 0;
  while (cursor.next()) {
    ASSERT_EQ(cursor.no(), expected);
    std::vector<uint8_t> bytes(cursor.block().begin(), cursor.block().end());
    ASSERT_TRUE(unsealBlock(cursor.no(), digest_, bytes, cursor.hash()));
    rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.end());
    ++expected;
  }
  EXPECT_EQ(expected, 3u);
  EXPECT_EQ(rebuilt, file);
  // A batch with 64 as its second argument finds no row in this three-block file.
  EXPECT_FALSE(BlockCursor::batch(*db, 64).next());

  struct Case {
    uint32_t first, count;
    std::vector<uint32_t> rows;
  };
  // range yields only the stored rows from first up to first + count. A count past the end is
  // clipped, a count of 0 yields nothing, and so does 0xFFFFFFFF with count 2, even though first +
  // count passes 32 bits.
  const Case cases[] = {{0, 3, {0, 1, 2}}, {1, 1, {1}}, {2, 10, {2}},
                        {3, 5, {}},        {0, 0, {}},  {0xFFFFFFFF, 2, {}}};
  for (const Case& c : cases) {
    auto range = BlockCursor::range(*db, c.first, c.count);
    std::vector<uint32_t> rows;
    while (range.next()) {
      rows.push_back(range.no());
      // Only block 2 is short, holding 5 bytes; every other block is full.
      EXPECT_EQ(range.block().size(), range.no() == 2 ? 5u : kBlockSize);
    }
    range.finalize();
    EXPECT_EQ(rows, c.rows) << c.first << "+" << c.count;
  }
}

TEST_F(BlockDatabaseTest, ABlockNumberIsStoredOnce) {
  auto db = openBlockDatabase(path());
  createBlockSchema(*db);
  BlockWriter writer(*db, digest_);
  std::vector<uint8_t> bytes = pattern(10, 1);
  writer.writePlain(4, bytes);
  bytes = pattern(10, 1);
  // Storing the same block number twice throws SQLiteException, so each number is held at most
  // once.
  EXPECT_THROW(writer.writePlain(4, bytes), SQLiteException);
}

TEST_F(BlockDatabaseTest, ReceivedBlocksKeepStoredBlocksAndAddOnlyNewNumbers) {
  const Row stored = row(1, 1);
  auto db = databaseWith(stored);
  // The network brings other bytes for the stored number, and a new one; then the same again.
  receive({row(1, 2), row(2, 3)});
  receive({row(2, 4)});

  auto cursor = BlockCursor::range(*db, 0, 10);
  ASSERT_TRUE(cursor.next());
  EXPECT_EQ(cursor.no(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(cursor.block().begin(), cursor.block().end()), stored.block);
  EXPECT_EQ(std::vector<uint8_t>(cursor.hash().begin(), cursor.hash().end()), stored.hash);
  ASSERT_TRUE(cursor.next());
  EXPECT_EQ(cursor.no(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(cursor.block().begin(), cursor.block().end()), row(2, 3).block);
  EXPECT_FALSE(cursor.next());
}

TEST_F(BlockDatabaseTest, ABlockThatFailsItsCheckEndsTheIntakeAndIsNotStored) {
  auto db = databaseWith(row(0, 1));
  Row bad = row(2, 2);
  // Flipping a byte after sealing makes the block fail its check.
  bad.block[0] ^= 1;
  std::vector<uint32_t> stored;
  {
    auto connection = openBlockDatabase(path());
    std::mutex mergeLock;
    ReceivedBlocks received(*connection, mergeLock, digest_,
                            [&](uint32_t no) { stored.push_back(no); });
    for (const Row& r : {row(1, 1), bad, row(3, 3)}) {
      if (!received.add(r.no, r.hash, r.block)) break;
    }
    // finish reports the number of the block that failed. Block 3 was never offered, and an add
    // after finish is refused.
    EXPECT_EQ(received.finish(), std::optional<uint32_t>(2));
    const Row late = row(4, 4);
    EXPECT_FALSE(received.add(late.no, late.hash, late.block));
  }
  EXPECT_EQ(stored, std::vector<uint32_t>{1});
  auto cursor = BlockCursor::range(*db, 0, 10);
  std::vector<uint32_t> rows;
  while (cursor.next()) rows.push_back(cursor.no());
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1}));
}

TEST_F(BlockDatabaseTest, ReceivedBlocksWaitForAReaderOfTheSameFileInsteadOfLosingThem) {
  auto db = databaseWith(row(0, 1));

  // Another worker reads the file meanwhile, and lets go a moment later.
  std::atomic<bool> reading = false;
  // The reader holds an open cursor on its own connection for 300 ms, so the write of received
  // blocks overlaps the read. The receive must still store block 1 without throwing.
  std::thread reader([&] {
    auto uploader = openBlockDatabase(path());
    auto cursor = BlockCursor::range(*uploader, 0, 10);
    EXPECT_TRUE(cursor.next());
    reading = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cursor.finalize();
  });
  while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NO_THROW(receive({row(1, 3)}));
  reader.join();

  auto cursor = BlockCursor::range(*db, 0, 10);
  ASSERT_TRUE(cursor.next());
  ASSERT_TRUE(cursor.next());
  EXPECT_EQ(cursor.no(), 1u);
}

TEST_F(BlockDatabaseTest, AFailedWriteOfReceivedBlocksReachesTheReceiver) {
  // A database without the block table cannot take them.
  auto db = openBlockDatabase(path());
  std::mutex mergeLock;
  ReceivedBlocks received(*db, mergeLock, digest_);
  const Row r = row(1, 1);
  EXPECT_THROW(
      {
        // The writer fails on the first batch; the adds after it, or the finish, hear of it.
        for (int n = 0; n < 1000; ++n) received.add(r.no, r.hash, r.block);
        received.finish();
      },
      SQLiteException);
  EXPECT_THROW(received.finish(), SQLiteException);
}

TEST_F(BlockDatabaseTest, ReadingADatabaseThatDoesNotExistFailsOnTheFirstQuery) {
  auto db = openBlockDatabase(path());
  // Opening creates the file on disk, but the first query then fails with "no such table".
  EXPECT_TRUE(std::filesystem::exists(path()));
  try {
    BlockCursor::range(*db, 0, 1);
    FAIL();
  } catch (const SQLiteException& e) {
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace mivel
