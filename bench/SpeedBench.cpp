// The node's hot paths against references timed in the same run, so that the figures compare
// across machines and loads: RC4 against OpenSSL's, key-table searches against bare SQLite
// statements on the same rows, and the encoder against one MD5 pass and one RC4 pass over the
// same file. Each pair is timed in alternating rounds and the best round of each side counts.
//
//   speed_bench [--encode-mib N] [--skip-encode]
//   speed_bench --transfer-reference MIB   (MB/s of two RC4 passes and one MD5 pass; for
//                                           node_bench.sh)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/rc4.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchKeys.h"
#include "Resident.h"
#include "cache/CacheEncoder.h"
#include "platform/Md5.h"
#include "protocol/RC4.h"
#include "runtime/SemaphoreResource.h"
#include "search/KeyTable.h"
#include "support/CacheFixture.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using Clock = std::chrono::steady_clock;

// Wall time of a single run of `work`, in seconds.
double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best time of each side over alternating rounds.
std::pair<double, double> race(int rounds, const std::function<void()>& ours,
                               const std::function<void()>& reference) {
  // Both start far above any real time, so the first round always sets them; taking turns round by
  // round lets both sides meet about the same machine load.
  double best[2] = {1e100, 1e100};
  for (int round = 0; round < rounds; ++round) {
    best[0] = std::min(best[0], seconds(ours));
    best[1] = std::min(best[1], seconds(reference));
  }
  return {best[0], best[1]};
}

// One row of the report: the name, the measured figures, the ratio and the goal it is held
// against.
void line(const char* what, const std::string& figures, double ratio, const char* goal) {
  std::printf("%-58s %-36s ratio %5.2f  (goal %s)\n", what, figures.c_str(), ratio, goal);
}

std::string rate(double bytes, double secs) {
  char text[64];
  // Decimal megabytes, 1e6 bytes each.
  std::snprintf(text, sizeof text, "%.0f MB/s", bytes / secs / 1e6);
  return text;
}

std::string perCall(double secs, int calls) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f us", secs / calls * 1e6);
  return text;
}

// A keystream-like filler that costs nothing to make.
void fill(std::vector<uint8_t>& bytes, uint32_t seed) {
  // OR-ing in 1 keeps the xorshift state nonzero, since a state of zero would stay zero and give a
  // run of zero bytes.
  uint32_t x = seed | 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of each state is kept.
    b = static_cast<uint8_t>(x);
  }
}

// Both ciphers encrypt identical 64 KiB buffers in place with the same 32-byte key; their streams
// carry on across rounds, and because both sides run the same 7 × 512 blocks, their buffers have
// to agree at the end.
void rc4() {
  constexpr size_t kBlock = 65536;
  constexpr int kBlocks = 512;
  std::vector<uint8_t> ours(kBlock), theirs(kBlock);
  fill(ours, 1);
  theirs = ours;
  const char key[] = "0123456789abcdef0123456789abcdef";
  RC4 cipher(std::string_view(key, 32));
  RC4_KEY reference;
  RC4_set_key(&reference, 32, reinterpret_cast<const unsigned char*>(key));
  auto [mine, base] = race(
      7, [&] { for (int i = 0; i < kBlocks; ++i) cipher.crypt(ours); },
      [&] { for (int i = 0; i < kBlocks; ++i) ::RC4(&reference, kBlock, theirs.data(), theirs.data()); });
  if (ours != theirs) std::printf("RC4: OUTPUT DIFFERS FROM OPENSSL\n");
  // 512 blocks of 64 KiB, 32 MiB per round.
  const double bytes = double{kBlock} * kBlocks;
  line("RC4, 64 KiB blocks: ours / OpenSSL (speed)", rate(bytes, mine) + " vs " + rate(bytes, base),
       base / mine, ">= 0.9");
}

// A temporary table of the same shape as the key table, with the same unique hash index and the
// same indexes on timer and name.
constexpr const char* kSchema[] = {
    "CREATE TEMP TABLE KEY_TABLE(\n\thash blob, size int, name text, trip text, timer int, "
    "\n\tmbs_length int, key_address int, key_port int, bbs_address int, bbs_port int, "
    "\n\tbbs_trip blob, ref_block int, mtime int, ignore int, key_version int, source int)",
    "CREATE UNIQUE INDEX KEY_TABLE_HASH_IDX on KEY_TABLE(hash)",
    "CREATE INDEX KEY_TABLE_TIMER_IDX on KEY_TABLE(timer)",
    "CREATE INDEX KEY_TABLE_NAME_IDX on KEY_TABLE(name)"};

// Reads every column of the row, as any caller of a bare statement would.
size_t touchRow(sqlite3_stmt* row) {
  size_t sum = 0;
  // The first 15 columns, those bound from each key; an integer column adds its value, and any
  // other column adds whether its pointer is non-null plus its length, so that every column is
  // really fetched.
  for (int c = 0; c < 15; ++c) {
    if (sqlite3_column_type(row, c) == SQLITE_INTEGER) {
      sum += static_cast<size_t>(sqlite3_column_int64(row, c));
    } else {
      sum += reinterpret_cast<uintptr_t>(sqlite3_column_blob(row, c)) != 0;
      sum += static_cast<size_t>(sqlite3_column_bytes(row, c));
    }
  }
  return sum;
}

void keyTable() {
  constexpr int kKeys = 30000;
  test::TempDir dir;
  SemaphoreResource locks;
  locks.create(0);
  // The key table over its own file, with a semaphore resource created empty before use.
  KeyTable table((dir / "keytable.db").string(), locks, 0);
  // The same rows in a table of the same shape, reached by bare statements.
  auto bare = openStandardDatabase((dir / "bare.db").string());
  for (const char* sql : kSchema) bare->exec(sql);
  KeyList keys = bench::benchKeys(kKeys);
  std::vector<std::vector<uint8_t>> hashes;
  for (const auto& key : keys) hashes.emplace_back(key->hash().begin(), key->hash().end());
  table.addKeyArray(keys);
  {
    auto insert = bare->prepare(
        "INSERT INTO KEY_TABLE values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, -1)");
    bare->begin();
    for (const auto& k : keys) {
      insert->bind(1, k->hash(), int64_t{k->size()}, k->name(), k->trip(), k->timer(),
                   int64_t{k->mbs_length()}, int64_t{k->key_address()}, k->key_port(),
                   int64_t{k->bbs_address()}, k->bbs_port(), k->bbs_trip(), k->ref_block(),
                   k->mtime(), k->ignore(), k->key_version());
      insert->step();
      insert->reset();
    }
    // All 30000 rows go in within one transaction.
    bare->commit();
  }

  struct WordCase {
    const char* what;
    const char* text;
    std::vector<std::string> patterns;
  };
  const WordCase cases[] = {
      {"key table word search, limit not reached / bare LIKE scan", "album123 .mp3",
       {"%album123%", "%.mp3%"}},
      {"key table word search, limit reached early / bare LIKE scan", "artist7", {"%artist7%"}},
  };
  for (const WordCase& c : cases) {
    std::string sql = "SELECT * FROM key_table WHERE ";
    // One LIKE per pattern, joined by AND, and the LIMIT bound last: two patterns take
    // placeholders 1 and 2, and the limit takes 3.
    for (size_t i = 0; i < c.patterns.size(); ++i) {
      sql += (i == 0 ? "" : " AND ");
      sql += "name LIKE ? ESCAPE '\\'";
    }
    sql += " LIMIT ?";
    auto scan = bare->prepare(sql);
    constexpr int kCalls = 40;
    size_t ourRows = 0, bareRows = 0, sink = 0;
    auto [mine, base] = race(
        5,
        [&] {
          // The same limit of 30 as the bare statement is given.
          for (int i = 0; i < kCalls; ++i) ourRows = table.searchWords(c.text, 30).size();
        },
        [&] {
          for (int i = 0; i < kCalls; ++i) {
            int index = 1;
            for (const auto& pattern : c.patterns) scan->bind(index++, pattern);
            scan->bind(index, 30);
            bareRows = 0;
            for (scan->step(); scan->hasRow(); scan->step()) {
              sink += touchRow(scan->handle());
              ++bareRows;
            }
            scan->reset();
          }
        });
    // A difference in row counts is printed, but the timing line follows anyway.
    if (ourRows != bareRows) std::printf("%s: ROWS DIFFER (%zu, %zu)\n", c.what, ourRows, bareRows);
    line(c.what, perCall(mine, kCalls) + " vs " + perCall(base, kCalls) + ", " +
                     std::to_string(ourRows) + " rows",
         mine / base, "<= 1.2");
    // Prints only when the sum is exactly 1, which gives the summed reads a use.
    if (sink == 1) std::printf(" ");
  }

  auto lookup = bare->prepare("SELECT * FROM KEY_TABLE WHERE hash=? LIMIT ?");
  constexpr int kLookups = 20000;
  size_t found = 0, sink = 0;
  auto [mine, base] = race(
      5,
      [&] {
        for (int i = 0; i < kLookups; ++i) {
          // Stepping by 7919 through the 30000 hashes spreads the lookups out: i = 1 picks hash
          // 7919, and i = 4 picks 31676 mod 30000 = 1676.
          found += table.searchHash(hashes[(i * 7919) % kKeys], 30).size();
        }
      },
      [&] {
        for (int i = 0; i < kLookups; ++i) {
          lookup->bind(1, hashes[(i * 7919) % kKeys], 30);
          for (lookup->step(); lookup->hasRow(); lookup->step()) sink += touchRow(lookup->handle());
          lookup->reset();
        }
      });
  line("key table hash lookup / bare indexed lookup", perCall(mine, kLookups) + " vs " +
                                                          perCall(base, kLookups),
       mine / base, "<= 1.5");
  if (sink == 1 || found == 1) std::printf(" ");
}

// One MD5 pass and one RC4 pass over the file, read in 64 KiB pieces (OpenSSL).
double referencePasses(const std::string& path, int rc4Passes, int md5Passes) {
  // Each pass rereads the file from the start: the MD5 passes first, then the RC4 passes, which
  // encrypt the 64 KiB buffer in place.
  return seconds([&] {
    std::vector<char> buffer(65536);
    unsigned char digest[16];
    for (int pass = 0; pass < md5Passes; ++pass) {
      std::ifstream in(path, std::ios::binary);
      MD5_CTX md5;
      MD5_Init(&md5);
      // The read of the last, shorter piece fails, but its gcount is still positive, so the tail
      // is hashed too; the loop ends when a read brings nothing.
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
        MD5_Update(&md5, buffer.data(), static_cast<size_t>(in.gcount()));
      }
      MD5_Final(digest, &md5);
    }
    for (int pass = 0; pass < rc4Passes; ++pass) {
      std::ifstream in(path, std::ios::binary);
      RC4_KEY key;
      // A fixed 8-byte key, set again for each pass.
      RC4_set_key(&key, 8, reinterpret_cast<const unsigned char*>("41526kqe"));
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
        ::RC4(&key, static_cast<size_t>(in.gcount()), reinterpret_cast<unsigned char*>(buffer.data()),
            reinterpret_cast<unsigned char*>(buffer.data()));
      }
    }
  });
}

void writeSource(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint8_t> chunk(1 << 20);
  // Writes 1 MiB chunks, each filled from its own MiB index plus 7, and cuts the last chunk short:
  // 2.5 MiB is written as 1, 1 and 0.5 MiB.
  for (uint64_t written = 0; written < bytes; written += chunk.size()) {
    fill(chunk, static_cast<uint32_t>(written >> 20) + 7);
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), bytes - written)));
  }
}

// Runs one encoder of the file and returns its time; the peak resident growth while it ran goes
// to peakKib.
double encodeOnce(test::CacheFixture& f, const std::string& source, long& peakKib) {
  const long before = bench::residentKib();
  std::atomic<bool> running = true;
  std::atomic<long> peak = before;
  // Samples the resident size every 20 ms while the encoder runs, keeping the largest value seen.
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), bench::residentKib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::shared_ptr<CacheEncoder> encoder;
  const double secs = seconds([&] {
    // Building the encoder falls inside the timed work, as well as running it to the end.
    encoder = std::make_shared<CacheEncoder>(f.environment, source, f.resource);
    encoder->start();
    encoder->join();
  });
  running = false;
  sampler.join();
  // Growth over the size read before the encoder started, in KiB.
  peakKib = peak - before;
  if (encoder->resultCode() != 0) std::printf("ENCODE FAILED: %s\n", encoder->errorMessage().c_str());
  // Away again, so that the next run encodes anew.
  std::filesystem::remove(cacheFilePath(f.configuration->cacheFolder(), encoder->digest()));
  // The index entry is removed by digest and file size, like the cached file itself above.
  f.index().remove(encoder->digest(), std::filesystem::file_size(source));
  return secs;
}

// Encodes a file of `mib` MiB unpaced in three rounds, taking turns with the reference passes, and
// reports the best of each side and the highest memory growth; then times one paced encode of a
// quarter of the file.
void encode(uint64_t mib) {
  test::CacheFixture f;
  const std::string source = f.upload("source.bin");
  const uint64_t bytes = mib << 20;
  writeSource(source, bytes);

  // A pace of 0 lets the encoder run unpaced.
  f.configuration->setLocalWorkPace(0);
  double best = 1e100, base = 1e100;
  long peakKib = 0;
  for (int round = 0; round < 3; ++round) {
    long peak = 0;
    best = std::min(best, encodeOnce(f, source, peak));
    peakKib = std::max(peakKib, peak);
    base = std::min(base, referencePasses(source, 1, 1));
  }
  line(("encode " + std::to_string(mib) + " MiB, unpaced / one MD5 + one RC4 pass").c_str(),
       rate(double(bytes), best) + " vs " + rate(double(bytes), base), base / best, ">= 0.7");
  // KiB go to MiB by integer division, so growth below 1 MiB prints as 0.
  std::printf("%-58s %ld MiB more resident at most\n", "  memory while encoding", peakKib / 1024);

  // The old pacing, on a quarter of the file (it runs at a few MB/s).
  const std::string small = f.upload("paced.bin");
  writeSource(small, bytes / 4);
  // The paced run uses the kBlockRestMs pace on a file of bytes / 4; with the default 256 MiB that
  // is 64 MiB.
  f.configuration->setLocalWorkPace(Configuration::kBlockRestMs);
  long ignored = 0;
  const double paced = encodeOnce(f, small, ignored);
  std::printf("%-58s %s\n", ("encode " + std::to_string(mib / 4) + " MiB, paced (default)").c_str(),
              rate(double(bytes / 4), paced).c_str());
}

}  // namespace
}  // namespace mivel

int main(int argc, char** argv) {
  uint64_t encodeMib = 256;
  bool skipEncode = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--encode-mib" && i + 1 < argc) {
      encodeMib = std::stoull(argv[++i]);
    } else if (arg == "--skip-encode") {
      skipEncode = true;
    } else if (arg == "--transfer-reference" && i + 1 < argc) {
      // Prints the best MB/s of three rounds of two RC4 passes and one MD5 pass over a file of the
      // given size, and exits before any other measurement.
      const uint64_t bytes = std::stoull(argv[++i]) << 20;
      mivel::test::TempDir dir;
      const std::string path = (dir / "reference.bin").string();
      mivel::writeSource(path, bytes);
      double best = 1e100;
      for (int round = 0; round < 3; ++round) {
        best = std::min(best, mivel::referencePasses(path, 2, 1));
      }
      std::printf("%.1f\n", double(bytes) / best / 1e6);
      return 0;
    } else {
      std::fprintf(stderr, "usage: speed_bench [--encode-mib N] [--skip-encode]\n"
                           "       speed_bench --transfer-reference MIB\n");
      return 2;
    }
  }
  // Runs the RC4 race, then the key table races, then the encoder measurement unless --skip-encode
  // was given.
  mivel::rc4();
  mivel::keyTable();
  if (!skipEncode) mivel::encode(encodeMib);
  return 0;
}
