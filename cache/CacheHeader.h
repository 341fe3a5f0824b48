#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache/BlockBitmap.h"
#include "runtime/Object.h"

namespace mivel {

// One row of the cache index: a file the node holds in its block cache, complete or not.
class CacheHeader : public Object {
 public:
  std::vector<uint8_t> hash;  // MD5 of the whole file
  uint64_t size = 0;
  std::string name;
  uint32_t mtime = 0;
  uint32_t referred_count = 0;  // blocks of this entry served to other nodes
  BlockBitmap bitmap;
  // kComplete: every block present and the whole file known to match the hash (encoded here, or
  // downloaded and checked): only such entries are announced and served. kUnchecked: every
  // block came in from other nodes, the whole file is yet to be checked. 0: blocks missing.
  uint8_t completed = 0;
  static constexpr uint8_t kComplete = 1;
  static constexpr uint8_t kUnchecked = 2;

  bool isCompleted() const { return completed == kComplete; }
  bool hasEveryBlock() const { return completed == kComplete || completed == kUnchecked; }
  // "hash,size,name,mtime,referred_count", the hash in lower-case hexadecimal.
  std::string toString() const override;
};

}  // namespace mivel
