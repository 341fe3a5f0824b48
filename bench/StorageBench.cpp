// Key-table searches over 30,000 keys, and a 64 MiB file through the block store.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchKeys.h"
#include "cache/BlockStore.h"
#include "platform/Md5.h"
#include "runtime/SemaphoreResource.h"
#include "search/KeyTable.h"
#include "search/KeyTask.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

// The key count loaded into the shared table and into each store run's table, and also the limit
// passed to storeKeys there.
constexpr int kKeys = 30000;

// One table of 30,000 keys shared by the search benchmarks.
class KeyTableFixture {
 public:
  // The lock set is created before the table is built on it. Each key's hash bytes are copied out
  // before the list goes to addKeyArray, so the lookup benchmark has real hashes to ask for.
  KeyTableFixture() {
    locks_.create(0);
    table_ = std::make_unique<KeyTable>((dir_ / "keytable.db").string(), locks_, 0);
    KeyList keys = bench::benchKeys(kKeys);
    for (const auto& key : keys) hashes_.emplace_back(key->hash().begin(), key->hash().end());
    table_->addKeyArray(keys);
  }
  KeyTable& table() { return *table_; }
  // The index wraps modulo the number of hashes, so any counter is accepted: with 30,000 hashes, i
  // = 30,001 gives hashes_[1].
  const std::vector<uint8_t>& hash(size_t i) const { return hashes_[i % hashes_.size()]; }

 private:
  test::TempDir dir_;
  SemaphoreResource locks_;
  std::unique_ptr<KeyTable> table_;
  std::vector<std::vector<uint8_t>> hashes_;
};

// This is a function-local static, so it is built once, on the first call. Every search benchmark
// calls it before its timed loop, so loading 30,000 keys is never timed and all the searches see
// one table.
KeyTableFixture& keyTable() {
  static KeyTableFixture fixture;
  return fixture;
}

void BM_KeyTableWordSearch(benchmark::State& state) {
  KeyTable& table = keyTable().table();
  size_t found = 0;
  // Result counts are summed over all iterations, so the counter below is the average number of
  // keys one search returns.
  for (auto _ : state) found += table.searchWords("album123 .mp3", 30).size();
  state.counters["keys/search"] = static_cast<double>(found) / state.iterations();
}
BENCHMARK(BM_KeyTableWordSearch)->Unit(benchmark::kMicrosecond);

void BM_KeyTableWordSearchNoMatch(benchmark::State& state) {
  KeyTable& table = keyTable().table();
  // DoNotOptimize keeps the result alive, so the search is not dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(table.searchWords("nowhere -avi", 30));
}
BENCHMARK(BM_KeyTableWordSearchNoMatch)->Unit(benchmark::kMicrosecond);

void BM_KeyTableShuffledSearch(benchmark::State& state) {
  KeyTable& table = keyTable().table();
  for (auto _ : state) benchmark::DoNotOptimize(table.searchWordsShuffled("artist7", 30));
}
BENCHMARK(BM_KeyTableShuffledSearch)->Unit(benchmark::kMicrosecond);

void BM_KeyTableHashLookup(benchmark::State& state) {
  KeyTableFixture& fixture = keyTable();
  size_t i = 0;
  // Striding by 7919 spreads successive lookups over the table. For example, i = 1 gives 7919 and
  // i = 4 gives 31,676 % 30,000 = 1,676.
  for (auto _ : state)
    benchmark::DoNotOptimize(fixture.table().searchHash(fixture.hash(i++ * 7919), 30));
}
BENCHMARK(BM_KeyTableHashLookup)->Unit(benchmark::kMicrosecond);

// Keys arriving as queries carry them: batches of 30 fresh keys from two links into a table that
// a third filled, so that every 500th batch passes the limit and trims half of it.
constexpr int kBatch = 30;
constexpr int kBatches = 3000;

// Each run gets its own table in its own temporary folder, so the trimming it causes never touches
// the shared search table.
void BM_KeyTableStoreBatches(benchmark::State& state) {
  test::TempDir dir;
  SemaphoreResource locks;
  locks.create(0);
  KeyTable table((dir / "keytable.db").string(), locks, 0);
  table.addKeyArray(bench::benchKeys(kKeys), 0x0A000001);
  // The first kKeys entries are dropped, leaving kBatch * kBatches = 90,000 keys for the batches.
  KeyList fresh = bench::benchKeys(kKeys + kBatch * kBatches);
  fresh.erase(fresh.begin(), fresh.begin() + kKeys);
  size_t next = 0;
  for (auto _ : state) {
    KeyList batch(fresh.begin() + next, fresh.begin() + next + kBatch);
    // next wraps modulo 90,000, so the 3,000th batch brings it back to 0.
    next = (next + kBatch) % fresh.size();
    // The link alternates with the parity of the advanced index. The first batch leaves next at
    // 30, index 1, odd, so it uses 0x0A000003; the second uses 0x0A000002.
    const uint32_t link = next / kBatch % 2 == 0 ? 0x0A000002 : 0x0A000003;
    // Called with kKeys as the limit and a callback that does nothing.
    storeKeys(
        table, std::move(batch), kKeys, [](const std::string&) {}, link);
  }
  // The table's length after all batches shows what trimming left.
  state.counters["keys left"] = table.length();
}
// The iteration count is fixed so that each of the 90,000 fresh keys is stored exactly once.
BENCHMARK(BM_KeyTableStoreBatches)->Unit(benchmark::kMicrosecond)->Iterations(kBatches);

// 64 << 20 = 67,108,864 bytes, which is 1,024 blocks of 64 KiB.
constexpr size_t kFileSize = size_t{64} << 20;

// A 64 MiB source file and its digest.
class SourceFile {
 public:
  // A 32-bit xorshift with a fixed seed fills the buffer with the low byte of each state, so every
  // run writes the same file.
  SourceFile() {
    path_ = (dir_ / "source.bin").string();
    std::vector<uint8_t> data(kFileSize);
    uint32_t x = 2463534242u;
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    // The digest of the bytes in memory; it names the block database and keys every block.
    digest_ = md5(data);
  }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& digest() const { return digest_; }
  // The database is placed in the same temporary folder as the source file.
  std::string databasePath() const { return cacheFilePath(dir_.path().string(), digest_); }

 private:
  test::TempDir dir_;
  std::string path_;
  std::vector<uint8_t> digest_;
};

SourceFile& sourceFile() {
  static SourceFile file;
  return file;
}

// Reads the file in 64 KiB pieces and stores every block, in one transaction, as the encoder does.
void encode(const SourceFile& file) {
  // The old database is deleted first because createBlockSchema's CREATE TABLE would fail on a
  // table left by the previous iteration.
  std::filesystem::remove(file.databasePath());
  auto db = openBlockDatabase(file.databasePath());
  db->begin();
  createBlockSchema(*db);
  BlockWriter writer(*db, file.digest());
  std::ifstream in(file.path(), std::ios::binary);
  std::vector<uint8_t> buffer(kBlockSize);
  uint32_t no = 0;
  // read() returns false on a short final read, but gcount() > 0 still stores that partial block.
  // The loop ends only when a read yields nothing. Here 1,024 full blocks, numbered 0 to 1023, are
  // read, and the 1,025th read gets 0 bytes.
  while (in.read(reinterpret_cast<char*>(buffer.data()), kBlockSize) || in.gcount() > 0) {
    // writePlain enciphers the buffer in place, which is harmless because the next read overwrites
    // it.
    writer.writePlain(no++, std::span<uint8_t>(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  writer.finalize();
  db->commit();
  db->close();
}

// Reads every block back 64 at a time, deciphers and checks it, as the decoder does.
uint64_t decode(const SourceFile& file) {
  auto db = openBlockDatabase(file.databasePath());
  Md5Hasher whole;
  uint64_t bytes = 0;
  std::vector<uint8_t> block;
  // Blocks are read in batches of 64, and the first batch with no rows ends the loop. For 1,024
  // blocks that is 16 full batches and then an empty one at start 1,024.
  for (uint32_t start = 0;; start += BlockCursor::kDecodeBatch) {
    auto cursor = BlockCursor::batch(*db, start);
    bool any = false;
    while (cursor.next()) {
      any = true;
      // The cursor's view lasts only until next(), and unsealBlock deciphers in place, so each
      // block is copied into a buffer the code owns.
      block.assign(cursor.block().begin(), cursor.block().end());
      // A block whose MD5 differs makes the whole read-back report 0 bytes.
      if (!unsealBlock(cursor.no(), file.digest(), block, cursor.hash())) return 0;
      whole.update(block);
      bytes += block.size();
    }
    if (!any) break;
  }
  // The whole-file MD5 must also match the source digest; otherwise 0 is returned.
  return whole.finish() == file.digest() ? bytes : 0;
}

void BM_BlockStoreInsert64MiB(benchmark::State& state) {
  SourceFile& file = sourceFile();
  for (auto _ : state) encode(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BlockStoreInsert64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlockStoreReadBack64MiB(benchmark::State& state) {
  SourceFile& file = sourceFile();
  // The database is written once, before the timed loop, so only decoding is measured.
  encode(file);
  for (auto _ : state) {
    // Any mismatch marks the run as failed rather than just slow.
    if (decode(file) != kFileSize) state.SkipWithError("read-back differs from the source");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BlockStoreReadBack64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mivel

BENCHMARK_MAIN();
