/*
 * Tracks which 64 KiB blocks of a file are present as a bit set, most significant bit first,
 * backed by a byte vector that grows only as far as the highest block set. Every block number is
 * checked against kMaxBlocks (16,384 × 8 = 131,072) and raises BitmapOverflow past it, so the
 * vector never exceeds kBitmapBytes. Trailing zero bytes carry no meaning: equality and fromBlob
 * ignore them, while blob() pads back to the fixed 16 KiB stored form.
 */
#include "cache/BlockBitmap.h"

#include <algorithm>
#include <bit>

namespace mivel {

namespace {
void checkBlock(uint64_t block) {
  if (block >= kMaxBlocks) throw BitmapOverflow();
}

// Bytes up to the last that is not 0.
size_t usedLength(std::span<const uint8_t> bytes) {
  size_t length = bytes.size();
  while (length > 0 && bytes[length - 1] == 0) --length;
  return length;
}
}  // namespace

void BlockBitmap::reserveBytes(size_t size) {
  // The vector only grows; nothing here shrinks it except clear().
  if (bytes_.size() < size) bytes_.resize(size, 0);
}

void BlockBitmap::clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
}

void BlockBitmap::set(uint64_t block) {
  checkBlock(block);
  reserveBytes(block / 8 + 1);
  // Block 10 lands in byte 1 with mask 0x80 >> 2 = 0x20.
  bytes_[block / 8] |= static_cast<uint8_t>(0x80 >> (block % 8));
}

bool BlockBitmap::test(uint64_t block) const {
  checkBlock(block);
  // A block past the held bytes reads as absent without growing the vector.
  return block / 8 < bytes_.size() && (bytes_[block / 8] & (0x80 >> (block % 8))) != 0;
}

void BlockBitmap::fill(uint64_t fileSize) {
  uint64_t blocks = blockCountOf(fileSize);
  // Refuse before touching anything, so an oversized file leaves the bitmap as it was.
  if (blocks > kMaxBlocks) throw BitmapOverflow();
  // Whole bytes are set to 0xFF at once and the remainder bit by bit. A 200,000-byte file has 4
  // blocks, so whole is 0 and byte 0 becomes 0xF0.
  uint64_t whole = blocks / 8;
  reserveBytes(static_cast<size_t>((blocks + 7) / 8));
  std::fill(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(whole), 0xFF);
  for (uint64_t b = whole * 8; b < blocks; ++b) set(b);
}

uint32_t BlockBitmap::count(uint64_t n) const {
  // n is clamped to the bits actually held, so a large n never reads past the vector.
  n = std::min<uint64_t>(n, uint64_t{bytes_.size()} * 8);
  uint32_t total = 0;
  uint64_t whole = n / 8;
  for (uint64_t i = 0; i < whole; ++i) total += static_cast<uint32_t>(std::popcount(bytes_[i]));
  for (uint64_t b = whole * 8; b < n; ++b) total += test(b) ? 1 : 0;
  return total;
}

void BlockBitmap::merge(const BlockBitmap& other) {
  // The vector is grown to the other's used length so the OR covers each of its set bits; bytes
  // this bitmap holds beyond that stay as they were.
  reserveBytes(usedLength(other.bytes_));
  for (size_t i = 0; i < bytes_.size() && i < other.bytes_.size(); ++i) {
    bytes_[i] |= other.bytes_[i];
  }
}

BlockBitmap::Ranges BlockBitmap::missingRanges(uint64_t fileSize) const {
  uint64_t blocks = blockCountOf(fileSize);
  if (blocks > kMaxBlocks) throw BitmapOverflow();
  Ranges ranges;
  uint32_t b = 0;
  auto end = static_cast<uint32_t>(blocks);
  // Runs of clear bits become [first, end) pairs. With blocks 0 and 1 set in a 5-block file, the
  // result is {(2, 5)}.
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

std::vector<uint8_t> BlockBitmap::blob() const {
  std::vector<uint8_t> stored(kBitmapBytes, 0);
  // The copy fits because set() and fill() keep the vector at or below kBitmapBytes: block 131,071
  // needs byte 16,383.
  std::copy(bytes_.begin(), bytes_.end(), stored.begin());
  return stored;
}

BlockBitmap BlockBitmap::fromBlob(std::span<const uint8_t> blob) {
  BlockBitmap bitmap;
  // Trailing zero bytes are trimmed, so a loaded bitmap holds only what its set blocks need.
  if (blob.size() == kBitmapBytes)
    bitmap.bytes_.assign(blob.begin(), blob.begin() + usedLength(blob));
  return bitmap;
}

bool BlockBitmap::operator==(const BlockBitmap& other) const {
  const size_t length = usedLength(bytes_);
  return length == usedLength(other.bytes_) &&
         std::equal(bytes_.begin(), bytes_.begin() + length, other.bytes_.begin());
}

}  // namespace mivel
