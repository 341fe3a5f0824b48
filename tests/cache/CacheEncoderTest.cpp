/*
 * Runs CacheEncoder from start to finish against a CacheFixture. The fixture supplies the
 * environment, the shared resource, the index and a cache folder. Each test writes a source under
 * the fixture's upload path and runs an encoder on its own thread. It then reads back the index
 * row, keyed by the content's MD5 digest and size, and the block database kept per digest. The
 * cases cover sizes around the 65536-byte block, content already cached under another name or
 * falsely marked complete, a stop request, a source rewritten mid-run, a leftover database and a
 * missing source.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cache/BlockStore.h"
#include "cache/CacheEncoder.h"
#include "platform/Md5.h"
#include "runtime/WorkerTable.h"
#include "support/CacheFixture.h"
#include "support/Eventually.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using test::CacheFixture;

// Starts the encoder's thread and joins it before returning, so the results read from the returned
// object are final.
std::shared_ptr<CacheEncoder> runEncoder(CacheFixture& f, const std::string& path) {
  auto encoder = std::make_shared<CacheEncoder>(f.environment, path, f.resource);
  encoder->start();
  encoder->join();
  return encoder;
}

// (block number, length, plain bytes) of every stored row, deciphered.
std::vector<std::vector<uint8_t>> storedBlocks(const std::string& database,
                                               const std::vector<uint8_t>& digest) {
  // Reads the block rows numbered in the range 0 to 1000, which holds the 131 blocks of the
  // largest size tested. The check of cursor.no() against the count so far requires the rows to
  // come back in order, with no gap, from block 0.
  auto db = openBlockDatabase(database);
  auto cursor = BlockCursor::range(*db, 0, 1000);
  std::vector<std::vector<uint8_t>> blocks;
  while (cursor.next()) {
    EXPECT_EQ(cursor.no(), blocks.size());
    std::vector<uint8_t> plain(cursor.block().begin(), cursor.block().end());
    // unsealBlock deciphers the copy in place using the block number and the file digest, and
    // reports whether it matches the stored hash. The deciphered bytes are what is kept.
    EXPECT_TRUE(unsealBlock(cursor.no(), digest, plain, cursor.hash()));
    blocks.push_back(plain);
  }
  return blocks;
}

TEST(CacheEncoderTest, EncodesFilesIntoCompleteEntries) {
  // Empty; one short block, as most files of a library are; exactly one block; exactly one and
  // just over one piece of 16 blocks read at a time; a short last block; enough blocks to be read
  // ahead in several pieces and committed in more than one batch.
  for (size_t size : {size_t{0}, size_t{3000}, size_t{65536}, size_t{16 * 65536},
                      size_t{16 * 65536 + 1}, size_t{65537}, size_t{130 * 65536 + 5}}) {
    // A fresh fixture for each size, so no row or database from an earlier size is seen.
    CacheFixture f;
    // A pace of 0 here, unlike the 20 that the rewritten-source test sets to slow its encoder
    // down.
    f.configuration->setLocalWorkPace(0);
    const auto content = test::randomBytes(size, 7);
    const std::string source = f.upload("file.bin");
    test::writeFile(source, content);
    auto encoder = runEncoder(f, source);
    ASSERT_EQ(encoder->resultCode(), 0) << encoder->errorMessage();
    EXPECT_TRUE(encoder->entryComplete());
    EXPECT_EQ(encoder->digest(), md5(content));
    EXPECT_EQ(encoder->label(), "file.bin");
    EXPECT_TRUE(fs::exists(source)) << "the encoder never touches the source";

    // Ceiling division: 65537 bytes give 2 blocks, 130*65536+5 give 131, and 0 bytes give 0.
    const size_t blockCount = (size + 65535) / 65536;
    CacheHeader row = f.index().find(md5(content), size);
    EXPECT_EQ(row.completed, 1);
    EXPECT_EQ(row.name, "file.bin");
    // A freshly encoded entry starts with no references.
    EXPECT_EQ(row.referred_count, 0u);
    // Counting bits over blockCount+1 positions checks that each block is marked and that the
    // position just past the last block is not. For 3000 bytes, 2 positions are counted and only
    // bit 0 may be set.
    EXPECT_EQ(row.bitmap.count(blockCount + 1), blockCount);
    {
      // The block database records the file's name and mtime itself, looked up by size. They must
      // match the index row, and the mtime must be set.
      auto db = openBlockDatabase(cacheFilePath(f.configuration->cacheFolder(), md5(content)));
      std::optional<CachedFileFacts> facts = readFileFacts(*db, size);
      ASSERT_TRUE(facts) << "the database names its file";
      EXPECT_EQ(facts->name, "file.bin");
      EXPECT_EQ(facts->mtime, row.mtime);
      EXPECT_NE(row.mtime, 0u);
    }

    auto blocks =
        storedBlocks(cacheFilePath(f.configuration->cacheFolder(), md5(content)), md5(content));
    ASSERT_EQ(blocks.size(), blockCount);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < blocks.size(); ++i) {
      // Each block but the last holds 65536 bytes. For 65537 bytes, block 1 holds the remaining 1
      // byte.
      EXPECT_EQ(blocks[i].size(), std::min<size_t>(65536, size - i * 65536)) << i;
      joined.insert(joined.end(), blocks[i].begin(), blocks[i].end());
    }
    // Joined in block order, the deciphered blocks give back the source byte for byte.
    EXPECT_EQ(joined, content);
  }
}

TEST(CacheEncoderTest, SameContentUnderAnotherNameIsAlreadyCached) {
  CacheFixture f;
  const auto content = test::randomBytes(1000, 3);
  test::writeFile(f.upload("a.txt"), content);
  test::writeFile(f.upload("b.txt"), content);
  ASSERT_EQ(runEncoder(f, f.upload("a.txt"))->resultCode(), 0);
  auto second = runEncoder(f, f.upload("b.txt"));
  EXPECT_EQ(second->resultCode(), 0);
  EXPECT_TRUE(second->entryComplete());
  // The row is keyed by digest and size, so the second run finds it complete and the first name
  // stays.
  EXPECT_EQ(f.index().find(md5(content), 1000).name, "a.txt");
}

TEST(CacheEncoderTest, ACompleteEntryThatDoesNotHoldTheFileIsReplacedByIt) {
  // Blocks fetched from a node that sent other bytes with their own digests: the entry is
  // complete in the index, but it is not this file, and the source must not go on its word.
  CacheFixture f;
  const auto content = test::randomBytes(2 * 65536 + 5, 12);
  const auto digest = md5(content);
  {
    // Other random bytes of the same length, stored under the real digest, so that the row and
    // database look like a finished entry of this file.
    auto lies = test::randomBytes(content.size(), 13);
    auto db = openBlockDatabase(cacheFilePath(f.configuration->cacheFolder(), digest));
    createBlockSchema(*db);
    BlockWriter writer(*db, digest);
    for (uint32_t no = 0; no < 3; ++no) {
      auto block = test::blockOf(lies, no);
      writer.writePlain(no, block);
    }
    CacheHeader header;
    header.hash = digest;
    header.size = content.size();
    header.name = "lies.bin";
    // fill marks all 3 blocks of 2*65536+5 bytes.
    header.bitmap.fill(content.size());
    header.completed = 1;
    f.index().insert(header);
  }
  const std::string source = f.upload("true.bin");
  test::writeFile(source, content);
  auto encoder = runEncoder(f, source);
  ASSERT_EQ(encoder->resultCode(), 0) << encoder->errorMessage();
  ASSERT_TRUE(encoder->entryComplete());
  // Deciphering with the real digest and matching the content shows that the encoder rewrote the
  // blocks rather than accepting the complete row.
  auto blocks = storedBlocks(cacheFilePath(f.configuration->cacheFolder(), digest), digest);
  std::vector<uint8_t> joined;
  for (const auto& block : blocks) joined.insert(joined.end(), block.begin(), block.end());
  EXPECT_EQ(joined, content) << "the cache holds the file before its source may go";
  EXPECT_TRUE(f.index().find(digest, content.size()).isCompleted());
}

TEST(CacheEncoderTest, StopMidFileLeavesNeitherBlocksNorIndexRow) {
  CacheFixture f;
  const auto content = test::randomBytes(40 * 65536, 11);
  const std::string source = f.upload("big.bin");
  test::writeFile(source, content);
  // The encoder is listed in a WorkerTable guarded by kEncoderTableLock while it runs, and is
  // taken out before the next run.
  WorkerTable<CacheEncoder> table(f.resource->locks(), kEncoderTableLock);
  auto encoder = std::make_shared<CacheEncoder>(f.environment, source, f.resource);
  encoder->start();
  table.add(encoder->workerNumber(), encoder);
  // Waits until two blocks are done. The second condition lets the wait end if the thread finishes
  // first, so the later checks report that case instead of the wait running out.
  test::eventually(
      [&] { return encoder->done() >= 2 * 65536 || encoder->state() == Thread::kEnded; },
      std::chrono::seconds(30), std::chrono::milliseconds(2));
  // The checks after the join show that a stop undoes its partial work: no database file, no index
  // row, and the source unchanged.
  encoder->requestStop();
  encoder->join();
  EXPECT_EQ(encoder->resultCode(), -1);
  EXPECT_EQ(encoder->errorMessage(), "terminate event");
  EXPECT_FALSE(encoder->entryComplete());
  EXPECT_LT(encoder->done(), content.size());
  EXPECT_FALSE(fs::exists(cacheFilePath(f.configuration->cacheFolder(), md5(content))));
  EXPECT_FALSE(f.index().exists(md5(content), content.size()));
  EXPECT_EQ(test::readFile(source), content);
  table.remove(encoder->workerNumber());

  // The next attempt encodes the file whole.
  auto again = runEncoder(f, source);
  // With nothing left behind by the stopped run, a second encoder completes the file.
  EXPECT_EQ(again->resultCode(), 0) << again->errorMessage();
  EXPECT_TRUE(f.index().find(md5(content), content.size()).isCompleted());
}

TEST(CacheEncoderTest, AFileWrittenToWhileItIsEncodedGivesNoEntry) {
  CacheFixture f;
  const auto content = test::randomBytes(40 * 65536, 17);
  const std::string source = f.upload("moving.bin");
  test::writeFile(source, content);
  // Paced, so that the write surely comes before the last block.
  f.configuration->setLocalWorkPace(20);
  auto encoder = std::make_shared<CacheEncoder>(f.environment, source, f.resource);
  encoder->start();
  // Hashed already, and some blocks stored: the same size, other bytes.
  ASSERT_TRUE(test::eventually([&] { return encoder->done() >= 2 * 65536; },
                               std::chrono::seconds(30), std::chrono::milliseconds(2)));
  // Same size, different bytes, written after two blocks are stored. The encoder must notice,
  // report a message containing "changed", and remove what it stored.
  test::writeFile(source, test::randomBytes(content.size(), 18));
  encoder->join();
  EXPECT_EQ(encoder->resultCode(), -1);
  EXPECT_NE(encoder->errorMessage().find("changed"), std::string::npos) << encoder->errorMessage();
  EXPECT_FALSE(encoder->entryComplete());
  EXPECT_FALSE(fs::exists(cacheFilePath(f.configuration->cacheFolder(), md5(content))));
  EXPECT_FALSE(f.index().exists(md5(content), content.size()));
}

TEST(CacheEncoderTest, ABlockDatabaseWithoutACompleteRowIsNotTakenForCached) {
  CacheFixture f;
  // 70000 bytes make 2 blocks, of 65536 and 4464 bytes.
  const auto content = test::randomBytes(70000, 5);
  const std::string source = f.upload("x.bin");
  test::writeFile(source, content);
  const std::string database = cacheFilePath(f.configuration->cacheFolder(), md5(content));

  // A leftover with one block and no index row is replaced by a full encode.
  {
    // A block database holding only block 0 and no index row, as a run that stopped early could
    // leave.
    auto db = openBlockDatabase(database);
    createBlockSchema(*db);
    BlockWriter writer(*db, md5(content));
    std::vector<uint8_t> first(content.begin(), content.begin() + 65536);
    writer.writePlain(0, first);
  }
  auto encoder = runEncoder(f, source);
  ASSERT_EQ(encoder->resultCode(), 0) << encoder->errorMessage();
  // The full encode replaced the leftover and holds both blocks.
  EXPECT_EQ(storedBlocks(database, md5(content)).size(), 2u);
  EXPECT_TRUE(f.index().find(md5(content), content.size()).isCompleted());

  // An incomplete row belongs to a download of the same file: left alone, source kept.
  CacheHeader partial = f.index().find(md5(content), content.size());
  // The row is removed and inserted again rather than updated, because update merges the new
  // bitmap with the stored one and so could not clear it.
  f.index().remove(md5(content), content.size());
  partial.completed = 0;
  partial.bitmap.clear();
  f.index().insert(partial);
  // With an incomplete row present, the encoder fails with -1 and leaves the database and the row
  // as they were.
  auto busy = runEncoder(f, source);
  EXPECT_EQ(busy->resultCode(), -1);
  EXPECT_FALSE(busy->entryComplete());
  EXPECT_TRUE(fs::exists(database));
  EXPECT_FALSE(f.index().find(md5(content), content.size()).isCompleted());
}

TEST(CacheEncoderTest, UnreadableSourceFails) {
  CacheFixture f;
  // upload only gives a path and nothing is written there, so opening the source fails and the
  // encoder reports a non-empty message.
  auto encoder = runEncoder(f, f.upload("missing.bin"));
  EXPECT_EQ(encoder->resultCode(), -1);
  EXPECT_FALSE(encoder->errorMessage().empty());
  EXPECT_FALSE(encoder->entryComplete());
}

}  // namespace
}  // namespace mivel
