#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace mivel {

// The digest library failed (out of memory, or MD5 disabled by the system's crypto policy).
class Md5Error : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr size_t kMd5Length = 16;

// MD5 of bytes in one call; 16 bytes.
std::vector<uint8_t> md5(std::span<const uint8_t> bytes);
std::vector<uint8_t> md5(std::string_view bytes);

// MD5 of each piece of pieceSize bytes (not 0), the last piece possibly shorter: the digests of
// one md5 call per piece, made several pieces side by side where the processor allows.
std::vector<std::vector<uint8_t>> md5EachPiece(std::span<const uint8_t> bytes, size_t pieceSize);

// MD5 fed piece by piece, for whole files read in chunks.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::vector<uint8_t> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace mivel
