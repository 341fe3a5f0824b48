/*
 * Exercises BlockBitmap, a map of which fixed-size blocks of a file are held, with one bit per
 * block. The tests cover the bit order, the bounds checks at 131072 blocks, counting below a
 * limit, the half-open runs of missing blocks, merging, and the fixed-length blob used for
 * storage. fill and missingRanges take a size in bytes and turn it into a block count through
 * blockCountOf, so those checks also pin the block size at 65536 bytes. Each test builds fresh
 * bitmaps, and no test shares state with another.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cache/BlockBitmap.h"

namespace mivel {
namespace {

TEST(BlockBitmapTest, BitsAreMostSignificantFirst) {
  BlockBitmap bitmap;
  bitmap.set(0);
  bitmap.set(9);
  // Block 0 is the top bit of byte 0. Block 9 lands in byte 9 / 8 = 1 at bit 9 % 8 = 1 from the
  // top, so 0x80 >> 1 gives 0x40.
  EXPECT_EQ(bitmap.bytes()[0], 0x80);
  EXPECT_EQ(bitmap.bytes()[1], 0x40);
  EXPECT_TRUE(bitmap.test(0));
  EXPECT_FALSE(bitmap.test(1));
  EXPECT_TRUE(bitmap.test(9));
  bitmap.clear();
  EXPECT_EQ(bitmap.count(kMaxBlocks), 0u);
}

TEST(BlockBitmapTest, LastBlockWorksAndOneMoreOverflows) {
  BlockBitmap bitmap;
  bitmap.set(131071);
  EXPECT_TRUE(bitmap.test(131071));
  // 131071 / 8 = 16383 with remainder 7, so the last block is the lowest bit of byte 16383.
  EXPECT_EQ(bitmap.bytes()[16383], 0x01);
  // Both one past the end and a value far beyond 32 bits must throw, and so must test() as well as
  // set().
  for (uint64_t bad : {uint64_t{131072}, uint64_t{1} << 40}) {
    try {
      bitmap.set(bad);
      FAIL();
    } catch (const BitmapOverflow& e) {
      EXPECT_STREQ(e.what(), "Cache bit map overflow");
    }
    EXPECT_THROW(bitmap.test(bad), BitmapOverflow);
  }
}

TEST(BlockBitmapTest, FillCountAndMissingRangesFollowTheBlockCount) {
  struct Case {
    uint64_t size;
    uint32_t blocks;
  };
  // Sizes round up to whole blocks: 65537 bytes is one full block plus one byte, which makes 2
  // blocks. Size 0 gives no blocks. The last case is the largest size that fits.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{65536, 1}, Case{65537, 2}, Case{65536 * 9, 9},
                 Case{kBlockSize * kMaxBlocks, kMaxBlocks}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(blockCountOf(c.size), c.blocks);
    BlockBitmap empty;
    BlockBitmap::Ranges expected;
    // An empty bitmap misses every block of the file as one half-open range [0, blocks), and for
    // zero blocks it has no range at all.
    if (c.blocks > 0) expected.emplace_back(0, c.blocks);
    EXPECT_EQ(empty.missingRanges(c.size), expected);

    BlockBitmap full;
    full.fill(c.size);
    EXPECT_EQ(full.count(kMaxBlocks), c.blocks);
    EXPECT_EQ(full.count(c.blocks), c.blocks);
    EXPECT_TRUE(full.missingRanges(c.size).empty());
    // fill sets only the file's own blocks, so the bit just past them stays clear.
    if (c.blocks < kMaxBlocks) {
      EXPECT_FALSE(full.test(c.blocks));
    }
  }
  EXPECT_EQ(runBytes(3), 3u * 65536);
  EXPECT_EQ(runBytes(65535), 65535u * 65536);
  // 65536 blocks would be 2^32 bytes, so runBytes clamps the result to UINT32_MAX instead of
  // wrapping.
  EXPECT_EQ(runBytes(65536), UINT32_MAX) << "a run of 4 GiB is more than 32 bits count";
  BlockBitmap bitmap;
  // One byte over the maximum needs one block more than the map holds. fill throws before it sets
  // any bit, as the count of 0 after it shows.
  EXPECT_THROW(bitmap.fill(kBlockSize * kMaxBlocks + 1), BitmapOverflow);
  EXPECT_EQ(bitmap.count(kMaxBlocks), 0u);
  EXPECT_THROW(bitmap.missingRanges(kBlockSize * kMaxBlocks + 1), BitmapOverflow);
}

TEST(BlockBitmapTest, CountLooksOnlyBelowN) {
  BlockBitmap bitmap;
  for (uint32_t b : {0u, 3u, 7u, 8u, 100u}) bitmap.set(b);
  EXPECT_EQ(bitmap.count(0), 0u);
  EXPECT_EQ(bitmap.count(1), 1u);
  // count(n) sees only bits below n: bits 0, 3 and 7 lie below 8, bit 8 joins at 9, and bit 100
  // joins at 101.
  EXPECT_EQ(bitmap.count(8), 3u);
  EXPECT_EQ(bitmap.count(9), 4u);
  EXPECT_EQ(bitmap.count(100), 4u);
  EXPECT_EQ(bitmap.count(101), 5u);
  // The blocks of a file too big for the bitmap count as far as the bitmap goes.
  bitmap.set(kMaxBlocks - 1);
  // With a limit past the map, count stops at the map's end and gives the five earlier bits plus
  // the last one.
  EXPECT_EQ(bitmap.count(uint64_t{kMaxBlocks} + 5), 6u);
}

TEST(BlockBitmapTest, MissingRangesAreTheRunsOfClearBits) {
  BlockBitmap bitmap;
  for (uint32_t b : {0u, 1u, 4u, 8u, 9u}) bitmap.set(b);
  // Ten blocks: present 0 1 . . 4 . . . 8 9, then a short eleventh block.
  EXPECT_EQ(bitmap.missingRanges(65536 * 10 + 5), (BlockBitmap::Ranges{{2, 4}, {5, 8}, {10, 11}}));
  // Without the short eleventh block, the trailing range [10, 11) goes away. At 3 blocks only
  // block 2 is missing, so the runs are cut at the file's block count.
  EXPECT_EQ(bitmap.missingRanges(65536 * 10), (BlockBitmap::Ranges{{2, 4}, {5, 8}}));
  EXPECT_EQ(bitmap.missingRanges(65536 * 3), (BlockBitmap::Ranges{{2, 3}}));
}

TEST(BlockBitmapTest, MergeIsABitwiseOr) {
  BlockBitmap a, b;
  a.set(1);
  a.set(131071);
  b.set(2);
  b.set(1);
  // Bit 1 is set in both maps yet is counted once, so the union holds three blocks.
  a.merge(b);
  EXPECT_EQ(a.count(kMaxBlocks), 3u);
  EXPECT_TRUE(a.test(1) && a.test(2) && a.test(131071));
}

TEST(BlockBitmapTest, OnlyAFullLengthBlobIsTaken) {
  std::vector<uint8_t> blob(kBitmapBytes, 0);
  blob[0] = 0x80;
  EXPECT_TRUE(BlockBitmap::fromBlob(blob).test(0));
  // Any length but exactly kBitmapBytes yields an empty bitmap, even when every byte is 0xFF.
  for (size_t length : {size_t{0}, size_t{100}, kBitmapBytes - 1, kBitmapBytes + 1}) {
    std::vector<uint8_t> wrong(length, 0xFF);
    EXPECT_EQ(BlockBitmap::fromBlob(wrong), BlockBitmap()) << length;
  }
}

TEST(BlockBitmapTest, HoldsOnlyTheBytesItsBlocksNeedAndIsStoredWhole) {
  BlockBitmap small;
  EXPECT_TRUE(small.bytes().empty()) << "a file not yet begun costs nothing";
  small.set(9);
  // bytes() grows only as far as the highest set block: block 9 needs 2 bytes, and 20 filled
  // blocks need ceil(20 / 8) = 3.
  EXPECT_EQ(small.bytes().size(), 2u);
  BlockBitmap full;
  full.fill(65536 * 20);
  EXPECT_EQ(full.bytes().size(), 3u);

  const std::vector<uint8_t> blob = small.blob();
  ASSERT_EQ(blob.size(), kBitmapBytes);
  EXPECT_EQ(blob[1], 0x40);
  // Only byte 1 is nonzero, so blob() pads the other kBitmapBytes - 1 bytes with zeros.
  EXPECT_EQ(std::count(blob.begin(), blob.end(), 0), static_cast<long>(kBitmapBytes - 1));
  const BlockBitmap back = BlockBitmap::fromBlob(blob);
  EXPECT_EQ(back.bytes().size(), 2u) << "a stored row takes only what its blocks need";
  EXPECT_EQ(back, small);

  // Equal by the blocks set, whatever each holds; a merge takes the longer one's blocks.
  BlockBitmap cleared;
  cleared.set(100);
  cleared.clear();
  // Equality ignores trailing zero bytes, so a cleared map equals a new one.
  EXPECT_EQ(cleared, BlockBitmap());
  EXPECT_NE(small, full);
  small.merge(full);
  EXPECT_EQ(small, full);
  // Block 131071 lies beyond both maps' bytes and so stays clear after the merge.
  EXPECT_FALSE(small.test(131071));
  EXPECT_EQ(small.count(kMaxBlocks), 20u);
}

}  // namespace
}  // namespace mivel
