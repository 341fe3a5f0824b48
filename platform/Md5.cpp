/*
 * Computes MD5 digests through OpenSSL's EVP interface, either in one call or fed in steps, and
 * for a buffer cut into equal pieces. Md5Hasher keeps one EVP context, which finish starts again,
 * so one hasher serves input after input. On x86-64 processors with AVX2, md5EachPiece hashes
 * groups of eight full pieces with its own vectorised MD5 compression, one piece per 32-bit lane.
 * Any pieces left over go to md5 one at a time.
 */
#include "platform/Md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
// Only x86-64 builds compile the lane path; elsewhere the macro is undefined, #if reads it as 0,
// and every piece goes through md5.
#define MIVEL_MD5_LANES 1
#endif

namespace mivel {

// Keeps the OpenSSL context out of the header; the destructor frees it however far construction
// got.
struct Md5Hasher::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {
void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) throw Md5Error("MD5: cannot start digest");
}
}  // namespace

// If allocation or the first start throws, the already built context_ is destroyed, releasing what
// was allocated.
Md5Hasher::Md5Hasher() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) throw Md5Error("MD5: out of memory");
  start(context_->ctx);
}

Md5Hasher::~Md5Hasher() = default;

void Md5Hasher::update(std::span<const uint8_t> bytes) {
  // An empty span is skipped, so its data pointer, which may be null, never reaches OpenSSL.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
    throw Md5Error("MD5: digest update failed");
  }
}

void Md5Hasher::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> Md5Hasher::finish() {
  std::vector<uint8_t> digest(kMd5Length);
  unsigned int length = 0;
  // A reported length other than 16 bytes counts as a failure too.
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != kMd5Length) {
    throw Md5Error("MD5: digest failed");
  }
  // Starting again here lets the same hasher begin a new digest without being rebuilt.
  start(context_->ctx);
  return digest;
}

std::vector<uint8_t> md5(std::span<const uint8_t> bytes) {
  Md5Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::vector<uint8_t> md5(std::string_view bytes) {
  return md5(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

#if MIVEL_MD5_LANES
// Pieces hashed side by side, one in each 32-bit lane of an AVX2 register.
constexpr size_t kLanes = 8;

// Builds the 64 step constants once, on first use, as floor(|sin(i + 1)| times 2^32).
const std::array<uint32_t, 64>& sineTable() {
  static const std::array<uint32_t, 64> table = [] {
    std::array<uint32_t, 64> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
    }
    return t;
  }();
  return table;
}

// Rotation amounts for each round, indexed by the step number modulo 4.
constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

__attribute__((target("avx2"))) inline __m256i rotateLeft(__m256i x, int s) {
  return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}

// One MD5 step for all lanes at once: a + f + word + k is rotated and added to b, and the four
// registers shift one place so the next step sees them renamed.
__attribute__((target("avx2"))) inline void mix(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                __m256i f, __m256i word, uint32_t k, int s) {
  __m256i t = _mm256_add_epi32(_mm256_add_epi32(a, f),
                               _mm256_add_epi32(word, _mm256_set1_epi32(static_cast<int>(k))));
  a = d;
  d = c;
  c = b;
  b = _mm256_add_epi32(b, rotateLeft(t, s));
}

// Runs 64 steps in four rounds, each with its own boolean function and message order (i, 5i+1,
// 3i+5, 7i, all mod 16), then adds the result to the incoming state for this 64-byte block.
__attribute__((target("avx2"))) void compress(__m256i state[4], const __m256i m[16],
                                              const std::array<uint32_t, 64>& k) {
  __m256i a = state[0], b = state[1], c = state[2], d = state[3];
  const __m256i ones = _mm256_set1_epi32(-1);
  for (int i = 0; i < 16; ++i) {
    // d ^ (b & (c ^ d)) equals (b & c) | (~b & d) with one operation fewer.
    __m256i f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    mix(a, b, c, d, f, m[i], k[i], kShifts[0][i % 4]);
  }
  for (int i = 16; i < 32; ++i) {
    __m256i f = _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
    mix(a, b, c, d, f, m[(5 * i + 1) % 16], k[i], kShifts[1][i % 4]);
  }
  for (int i = 32; i < 48; ++i) {
    __m256i f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    mix(a, b, c, d, f, m[(3 * i + 5) % 16], k[i], kShifts[2][i % 4]);
  }
  for (int i = 48; i < 64; ++i) {
    // XOR with all ones gives NOT d.
    __m256i f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)));
    mix(a, b, c, d, f, m[(7 * i) % 16], k[i], kShifts[3][i % 4]);
  }
  state[0] = _mm256_add_epi32(state[0], a);
  state[1] = _mm256_add_epi32(state[1], b);
  state[2] = _mm256_add_epi32(state[2], c);
  state[3] = _mm256_add_epi32(state[3], d);
}

// The digests of kLanes pieces of pieceSize bytes (a multiple of 64) that follow each other.
__attribute__((target("avx2"))) void md5Lanes(const uint8_t* pieces, size_t pieceSize,
                                              std::vector<std::vector<uint8_t>>& digests) {
  const std::array<uint32_t, 64>& k = sineTable();
  // Every lane starts from the standard MD5 initial state.
  __m256i state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xefcdab89)),
                      _mm256_set1_epi32(static_cast<int>(0x98badcfe)), _mm256_set1_epi32(0x10325476)};
  // Lane n reads words n times stride past the first piece; with 64-byte pieces the stride is 16
  // and the lanes start 0, 64, 128 and so on bytes apart.
  const int stride = static_cast<int>(pieceSize / 4);
  const __m256i lanes = _mm256_setr_epi32(0, stride, 2 * stride, 3 * stride, 4 * stride,
                                          5 * stride, 6 * stride, 7 * stride);
  __m256i m[16];
  for (size_t at = 0; at < pieceSize; at += 64) {
    for (int w = 0; w < 16; ++w) {
      // Gathers word w of the current block from each of the eight pieces.
      m[w] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(pieces + at + 4 * w), lanes, 4);
    }
    compress(state, m, k);
  }
  // Every piece has the same length, so the same padding block ends them all.
  const uint64_t bits = uint64_t{pieceSize} * 8;
  for (auto& word : m) word = _mm256_setzero_si256();
  // Pieces hold whole blocks only, so the pad is one full block: the 0x80 marker byte, zeros, then
  // the bit length as a little-endian 64-bit value in words 14 and 15. A 128-byte piece gives 1024
  // bits.
  m[0] = _mm256_set1_epi32(0x80);
  m[14] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits)));
  m[15] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits >> 32)));
  compress(state, m, k);
  alignas(32) uint32_t words[4][kLanes];
  for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), state[i]);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    std::vector<uint8_t>& digest = digests.emplace_back(kMd5Length);
    for (int i = 0; i < 4; ++i) {
      for (int byte = 0; byte < 4; ++byte) {
        // Each state word goes out low byte first, in the order a, b, c, d, which is the byte
        // order of an MD5 digest.
        digest[4 * i + byte] = static_cast<uint8_t>(words[i][lane] >> (8 * byte));
      }
    }
  }
}

bool lanesUsable(size_t pieceSize) {
  // The processor is asked once per process.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // The lanes' offsets are 32-bit word indices.
  return avx2 && pieceSize % 64 == 0 && pieceSize <= (size_t{1} << 28);
}
#endif

}  // namespace

std::vector<std::vector<uint8_t>> md5EachPiece(std::span<const uint8_t> bytes, size_t pieceSize) {
  if (pieceSize == 0) throw std::invalid_argument("md5EachPiece: pieces of 0 bytes");
  std::vector<std::vector<uint8_t>> digests;
  // Reserves one digest per piece, counting a partial last one; 1000 bytes in 64-byte pieces
  // reserve 16.
  digests.reserve((bytes.size() + pieceSize - 1) / pieceSize);
  size_t at = 0;
#if MIVEL_MD5_LANES
  if (lanesUsable(pieceSize)) {
    // Only groups of eight full pieces take the lanes. For 1000 bytes in 64-byte pieces, one group
    // covers 512 bytes; the other 488 bytes make seven full pieces and one of 40 bytes, hashed one
    // by one below.
    for (; bytes.size() - at >= kLanes * pieceSize; at += kLanes * pieceSize) {
      md5Lanes(bytes.data() + at, pieceSize, digests);
    }
  }
#endif
  for (; at < bytes.size(); at += pieceSize) {
    // min keeps the last piece inside the buffer; empty input makes no digests at all.
    digests.push_back(md5(bytes.subspan(at, std::min(pieceSize, bytes.size() - at))));
  }
  return digests;
}

}  // namespace mivel
