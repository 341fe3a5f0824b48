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
  uint8_t completed = 0;  // 1 when every block is present

  bool isCompleted() const { return completed == 1; }
  // "hash,size,name,mtime,referred_count", the hash in lower-case hexadecimal.
  std::string toString() const override;
};

}  // namespace mivel
