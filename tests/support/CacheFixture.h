#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "runtime/Numbers.h"
#include "runtime/TaskResource.h"
#include "support/TempDir.h"
#include "values/Configuration.h"

namespace mivel::test {

// An environment with a configuration whose folders lie in a temporary folder, the numbered
// locks, and a real cache index.
struct CacheFixture {
  TempDir dir;
  std::shared_ptr<TaskResource> resource = std::make_shared<TaskResource>();
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  Environment environment;

  CacheFixture() {
    for (uint32_t lock = 0; lock < kLockCount; ++lock) resource->locks().create(lock);
    configuration->setCacheFolder((dir / "cache").string());
    configuration->setDownloadFolder((dir / "down").string());
    configuration->setUploadFolder((dir / "up").string());
    configuration->setDownloadListFile((dir / "download.stt").string());
    for (const char* folder : {"cache", "down", "up"})
      std::filesystem::create_directories(dir / folder);
    environment.setConfiguration(configuration);
    environment.setCacheHeaderTable(std::make_shared<CacheHeaderTable>(
        configuration->indexDatabasePath(), resource->locks(), kCacheHeaderTableLock));
  }

  CacheHeaderTable& index() { return environment.cacheHeaderTable(); }
  std::string upload(const std::string& name) const { return (dir / "up" / name).string(); }
  std::string download(const std::string& name) const { return (dir / "down" / name).string(); }
};

inline std::vector<uint8_t> randomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Block `no` of the content: its 64 KiB, or what is left of it at the end.
inline std::vector<uint8_t> blockOf(const std::vector<uint8_t>& content, uint32_t no) {
  size_t begin = std::min<size_t>(size_t{no} * kBlockSize, content.size());
  size_t end = std::min<size_t>(begin + kBlockSize, content.size());
  return {content.begin() + static_cast<std::ptrdiff_t>(begin),
          content.begin() + static_cast<std::ptrdiff_t>(end)};
}

// A cache entry under the digest holding the listed blocks of the content (the block `corrupt`
// with a wrong stored MD5), and its index row with the completion given. Under another digest than
// the content's own, each block still passes its own check: only the whole file tells.
inline void makeEntryUnder(CacheFixture& f, const std::vector<uint8_t>& digest,
                           const std::vector<uint8_t>& content, const std::string& name,
                           const std::vector<uint32_t>& blocks, uint8_t completed,
                           int corrupt = -1) {
  auto db = openBlockDatabase(cacheFilePath(f.configuration->cacheFolder(), digest));
  createBlockSchema(*db);
  BlockWriter writer(*db, digest);
  CacheHeader header;
  for (uint32_t no : blocks) {
    std::vector<uint8_t> bytes = blockOf(content, no);
    std::vector<uint8_t> hash = sealBlock(no, digest, bytes);
    if (static_cast<int>(no) == corrupt) hash[0] ^= 0xFF;
    writer.writeSealed(no, hash, bytes);
    header.bitmap.set(no);
  }
  header.hash = digest;
  header.size = content.size();
  header.name = name;
  header.completed = completed;
  f.index().insert(header);
}

// The same under the content's own digest; completed true gives a complete entry.
inline void makeEntry(CacheFixture& f, const std::vector<uint8_t>& content, const std::string& name,
                      const std::vector<uint32_t>& blocks, uint8_t completed, int corrupt = -1) {
  makeEntryUnder(f, md5(content), content, name, blocks, completed, corrupt);
}

}  // namespace mivel::test
