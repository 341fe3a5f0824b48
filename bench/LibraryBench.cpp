// A node sharing a library of many small files: the processor time the encoder takes for each,
// and the resident memory each cache entry holds once encoded with its key in the key table.
// Both against references made in the same run, so that the figures compare across machines:
//  - processor time against a plain durable copy of the same file (written and synced once);
//  - resident memory against the bytes of the entry's row in the cache index file.
//
//   library_bench [--files N] [--min-bytes A] [--max-bytes B]
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Resident.h"
#include "cache/CacheEncoder.h"
#include "platform/FileSync.h"
#include "search/KeyTable.h"
#include "search/OwnKeys.h"
#include "support/CacheFixture.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;

// Processor time of the whole process, all its threads, in seconds.
double processorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Options {
  size_t files = 2000;
  size_t minBytes = 2048;
  size_t maxBytes = 4096;
};

void run(const Options& options) {
  test::CacheFixture f;
  f.configuration->setLocalWorkPace(0);
  KeyTable keys((f.dir / "keytable.db").string(), f.resource->locks(), kKeyTableLock);
  const fs::path staging = f.dir / "staging";
  const fs::path copies = f.dir / "copies";
  fs::create_directories(staging);
  fs::create_directories(copies);

  std::mt19937 generator(7);
  std::uniform_int_distribution<size_t> length(options.minBytes, options.maxBytes);
  std::vector<std::string> names;
  uint64_t totalBytes = 0;
  for (size_t i = 0; i < options.files; ++i) {
    names.push_back("file " + std::to_string(i) + " word" + std::to_string(generator() % 1000) +
                    ".txt");
    const auto bytes = test::randomBytes(length(generator), static_cast<uint32_t>(i) + 1);
    totalBytes += bytes.size();
    test::writeFile((staging / names.back()).string(), bytes);
  }

  // The reference: each file copied once and put on the disk, as any store of it must at least.
  double start = processorSeconds();
  for (const std::string& name : names) {
    fs::copy_file(staging / name, copies / name);
    syncFile((copies / name).string());
  }
  const double copySeconds = processorSeconds() - start;

  const long residentBefore = bench::residentKib();
  size_t failed = 0;
  start = processorSeconds();
  for (const std::string& name : names) {
    const std::string source = f.upload(name);
    fs::rename(staging / name, source);
    auto encoder = std::make_shared<CacheEncoder>(f.environment, source, f.resource);
    encoder->start();
    encoder->join();
    if (encoder->resultCode() != 0 || !encoder->entryComplete()) {
      if (failed++ == 0) std::printf("ENCODE FAILED: %s\n", encoder->errorMessage().c_str());
    }
  }
  const double encodeSeconds = processorSeconds() - start;
  // As the node's key task does: its own keys, read from the complete rows.
  keys.addKeyArray(completedKeys(f.index(), *f.configuration));
  const long residentAfter = bench::residentKib();

  const double n = static_cast<double>(names.size());
  const double residentPerEntry = static_cast<double>(residentAfter - residentBefore) * 1024 / n;
  const double storedPerEntry =
      static_cast<double>(fs::file_size(f.configuration->indexDatabasePath())) / n;
  std::printf("%zu files of %zu to %zu bytes (%.1f MB), %u keys, %zu failed\n", names.size(),
              options.minBytes, options.maxBytes, static_cast<double>(totalBytes) / 1e6,
              keys.length(), failed);
  std::printf("%-58s %7.2f ms vs %7.2f ms   ratio %6.2f\n",
              "encode CPU per file / durable copy CPU per file", encodeSeconds / n * 1e3,
              copySeconds / n * 1e3, encodeSeconds / copySeconds);
  std::printf("%-58s %7.2f KiB vs %7.2f KiB ratio %6.2f\n",
              "resident per entry / stored index row per entry", residentPerEntry / 1024,
              storedPerEntry / 1024, residentPerEntry / storedPerEntry);
  std::printf("%-58s %7.1f MiB before, %.1f MiB after\n", "resident", residentBefore / 1024.0,
              residentAfter / 1024.0);
}

}  // namespace
}  // namespace mivel

int main(int argc, char** argv) {
  mivel::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--files" && hasValue) {
      options.files = std::stoul(argv[++i]);
    } else if (arg == "--min-bytes" && hasValue) {
      options.minBytes = std::stoul(argv[++i]);
    } else if (arg == "--max-bytes" && hasValue) {
      options.maxBytes = std::stoul(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: library_bench [--files N] [--min-bytes A] [--max-bytes B]\n");
      return 2;
    }
  }
  if (options.files == 0 || options.minBytes > options.maxBytes) {
    std::fprintf(stderr, "library_bench: at least one file, and --min-bytes <= --max-bytes\n");
    return 2;
  }
  mivel::run(options);
  return 0;
}
