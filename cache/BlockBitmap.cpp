#include "cache/BlockBitmap.h"

#include <algorithm>
#include <bit>

namespace mivel {

namespace {
void checkBlock(uint64_t block) {
  if (block >= kMaxBlocks) throw BitmapOverflow();
}
}  // namespace

void BlockBitmap::clear() {
  std::fill(bytes_.begin(), bytes_.end(), 0);
}

void BlockBitmap::set(uint64_t block) {
  checkBlock(block);
  bytes_[block / 8] |= static_cast<uint8_t>(0x80 >> (block % 8));
}

bool BlockBitmap::test(uint64_t block) const {
  checkBlock(block);
  return (bytes_[block / 8] & (0x80 >> (block % 8))) != 0;
}

void BlockBitmap::fill(uint64_t fileSize) {
  uint64_t blocks = blockCountOf(fileSize);
  // Refuse before touching anything, so an oversized file leaves the bitmap as it was.
  if (blocks > kMaxBlocks) throw BitmapOverflow();
  uint64_t whole = blocks / 8;
  std::fill(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(whole), 0xFF);
  for (uint64_t b = whole * 8; b < blocks; ++b) set(b);
}

uint32_t BlockBitmap::count(uint64_t n) const {
  n = std::min<uint64_t>(n, kMaxBlocks);
  uint32_t total = 0;
  uint64_t whole = n / 8;
  for (uint64_t i = 0; i < whole; ++i) total += static_cast<uint32_t>(std::popcount(bytes_[i]));
  for (uint64_t b = whole * 8; b < n; ++b) total += test(b) ? 1 : 0;
  return total;
}

void BlockBitmap::merge(const BlockBitmap& other) {
  for (size_t i = 0; i < kBitmapBytes; ++i) bytes_[i] |= other.bytes_[i];
}

BlockBitmap::Ranges BlockBitmap::missingRanges(uint64_t fileSize) const {
  uint64_t blocks = blockCountOf(fileSize);
  if (blocks > kMaxBlocks) throw BitmapOverflow();
  Ranges ranges;
  uint32_t b = 0;
  auto end = static_cast<uint32_t>(blocks);
  while (b < end) {
    if (test(b)) {
      ++b;
      continue;
    }
    uint32_t first = b;
    while (b < end && !test(b)) ++b;
    ranges.emplace_back(first, b);
  }
  return ranges;
}

BlockBitmap BlockBitmap::fromBlob(std::span<const uint8_t> blob) {
  BlockBitmap bitmap;
  if (blob.size() == kBitmapBytes) std::copy(blob.begin(), blob.end(), bitmap.bytes_.begin());
  return bitmap;
}

}  // namespace mivel
