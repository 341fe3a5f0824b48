#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/Exception.h"

namespace mivel {

// A block number past what one cache entry can hold.
class BitmapOverflow : public Exception {
 public:
  BitmapOverflow() : Exception("Cache bit map overflow") {}
};

inline constexpr uint64_t kBlockSize = 65536;
inline constexpr size_t kBitmapBytes = 16384;
inline constexpr uint32_t kMaxBlocks = kBitmapBytes * 8;

// Number of 64 KiB blocks of a file of the given size (the last one may be short).
constexpr uint64_t blockCountOf(uint64_t fileSize) {
  return fileSize / kBlockSize + (fileSize % kBlockSize != 0 ? 1 : 0);
}

// Bytes of a run of that many whole blocks, held to what 32 bits can count (a worker's total).
constexpr uint32_t runBytes(uint32_t blocks) {
  const uint64_t bytes = uint64_t{blocks} * kBlockSize;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// Which blocks of a cached file are present: bit n for block n, most significant bit of byte 0
// first. It holds only the bytes up to its highest block set so far (at most kBitmapBytes), so a
// list of many files takes memory for their blocks, not 16 KiB each; in the cache index it is
// stored as exactly kBitmapBytes (blob()).
class BlockBitmap {
 public:
  // Runs of absent blocks, [first, end).
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

  BlockBitmap() = default;

  void clear();
  void set(uint64_t block);
  bool test(uint64_t block) const;
  // Marks every block of a file of that size as present.
  void fill(uint64_t fileSize);
  // Set bits among blocks 0 .. n-1; an n past the bitmap counts all of it.
  uint32_t count(uint64_t n) const;
  void merge(const BlockBitmap& other);
  Ranges missingRanges(uint64_t fileSize) const;

  // The bytes held: those past them are clear.
  std::span<const uint8_t> bytes() const { return bytes_; }
  // The stored form: kBitmapBytes long.
  std::vector<uint8_t> blob() const;
  // A copy of a stored blob; any other length than kBitmapBytes gives a cleared bitmap.
  static BlockBitmap fromBlob(std::span<const uint8_t> blob);

  // Equal when the same blocks are set, however many bytes each holds.
  bool operator==(const BlockBitmap& other) const;

 private:
  // Makes room for bytes 0 .. size-1.
  void reserveBytes(size_t size);

  std::vector<uint8_t> bytes_;
};

}  // namespace mivel
