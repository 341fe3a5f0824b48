// A downloader fetching a run of blocks from a source whose answers the input chooses: blocks in
// and out of order, spoilt ones, foreign task identifiers, refusals, other commands and any
// payload. Whatever the source sends, the run ends, its link is gone, and exactly the blocks it
// took are stored: a run from the first block requested, each checking out, recorded alike in the
// block database, the cache index and the download item.

#include <thread>

#include "Commands.h"
#include "FuzzEngine.h"
#include "FuzzTarget.h"
#include "cache/BlockStore.h"
#include "cache/CacheHeaderTable.h"
#include "cache/Downloader.h"
#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "platform/Md5.h"
#include "protocol/NyConnectionType.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/Numbers.h"
#include "runtime/TaskResource.h"
#include "search/QueryTask.h"
#include "values/Configuration.h"

namespace fs = std::filesystem;
using namespace mivel;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kBlocks = 5;
constexpr uint64_t kFileSize = (kBlocks - 1) * kBlockSize + 1000;

struct Node : fuzz::FuzzEngine {
  Node() : FuzzEngine(kLoopback, 3129), content(fuzz::fileContent(kFileSize)) {
    digest = md5(content);
    listener.setTimeout(5, 0);
    listener.listen(0, 4);
  }

  // Block n as the source stores it: its MD5 and its enciphered bytes.
  std::pair<Bytes, Bytes> sealed(uint32_t n) const {
    size_t begin = std::min<size_t>(size_t{n} * kBlockSize, content.size());
    size_t end = std::min<size_t>(begin + kBlockSize, content.size());
    Bytes bytes(content.begin() + begin, content.begin() + end);
    Bytes hash = sealBlock(n, digest, bytes);
    return {hash, bytes};
  }

  Bytes content;
  Bytes digest;
  NyConnection listener;
};

// The source: answers the downloader's call and its request as the input says.
void serve(Node& node, fuzz::Input& input, uint32_t first) {
  std::optional<std::pair<std::unique_ptr<NyConnection>, NyProtocolHeader>> caller;
  for (int tries = 0; !caller && tries < 5000; ++tries) {
    try {
      caller = node.listener.accept();
    } catch (const ConnectionTimeOut&) {
      sleepMs(1);
    }
  }
  FUZZ_CHECK(caller.has_value());
  Connection link;
  NyConnectionType type;
  try {
    link.answer(caller->second, std::move(caller->first), *node.configuration, type);
    NyConnection& connection = link.connection();
    connection.setTimeout(5, 0);
    std::unique_ptr<NyRawCommand> raw;
    do {
      raw = connection.receiveCommand();
    } while (raw->code() != static_cast<uint8_t>(CommandCode::FileRequest));
    NyFileRequest request(*raw);
    FUZZ_CHECK(request.firstBlock() == first);
    uint32_t next = first;
    while (!input.empty()) {
      const uint8_t action = input.byte();
      NyFileResponse response;
      response.setTaskId(request.taskId());
      uint32_t block = next;
      switch (action % 8) {
        case 0:
        case 1:  // the block asked for next
          ++next;
          break;
        case 2:  // any block of the file
          block = input.byte() % kBlocks;
          break;
        case 3:
          response.setTaskId(input.u32());
          break;
        case 4: {  // spoilt
          auto [hash, bytes] = node.sealed(block);
          const uint16_t at = input.u16();
          const uint8_t flip = input.byte() | 1;
          // Past the end of the file a block is empty: nothing to spoil.
          if (!bytes.empty()) bytes[at % bytes.size()] ^= flip;
          response.setBlockNo(block);
          response.setBlockHash(hash);
          response.setData(bytes);
          connection.sendCommand(response);
          continue;
        }
        case 5: {
          Bytes frame = fuzz::frameOf(input.byte(), input.shortBytes());
          connection.sendBytes(frame);
          continue;
        }
        case 6: {
          const auto& classes = fuzz::commandClasses();
          const auto samples = classes[input.byte() % classes.size()].samples();
          connection.sendBytes(samples[input.byte() % samples.size()]);
          continue;
        }
        default:
          link.close();
          return;
      }
      auto [hash, bytes] = node.sealed(block);
      response.setBlockNo(block);
      response.setBlockHash(hash);
      response.setData(bytes);
      connection.sendCommand(response);
    }
    link.close();
  } catch (const SocketException&) {
    // The downloader went away first.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node* node = new Node();
  fuzz::Input input(data, size);
  const uint32_t first = input.byte() % kBlocks;
  const uint32_t count = 1 + input.byte() % (kBlocks - first);

  Environment& env = node->environment;
  const std::string path = cacheFilePath(node->configuration->cacheFolder(), node->digest);
  env.cacheHeaderTable().remove(node->digest, kFileSize);
  fs::remove(path);

  auto item = std::make_shared<DownloadItem>(node->digest, kFileSize, "wanted.bin");
  auto file = std::make_shared<DownloadFile>(node->digest, static_cast<uint32_t>(kFileSize), first,
                                             count);
  const uint16_t port = node->listener.localAddress().port();
  auto downloader = std::make_shared<Downloader>(env, item, file, SourceNode{kLoopback, port},
                                                 node->resource);
  std::thread source([&] { serve(*node, input, first); });
  downloader->start();
  downloader->join();
  source.join();

  const int32_t outcome = downloader->outcome();
  FUZZ_CHECK(outcome >= Downloader::kComplete && outcome <= Downloader::kOtherFailure);
  const uint32_t received = downloader->blocksReceived();
  FUZZ_CHECK(received <= count);
  FUZZ_CHECK(outcome != Downloader::kComplete || received == count);
  FUZZ_CHECK(env.connectionTableD().count() == 0);

  auto row = env.cacheHeaderTable().lookup(node->digest, kFileSize);
  FUZZ_CHECK(row.has_value());
  const BlockBitmap itemBitmap = item->bitmap();
  auto db = openBlockDatabase(path);
  auto cursor = BlockCursor::range(*db, 0, kBlocks);
  uint32_t stored = 0;
  while (cursor.next()) {
    FUZZ_CHECK(cursor.no() == first + stored);
    FUZZ_CHECK(verifyBlock(cursor.no(), node->digest, cursor.hash(), cursor.block()));
    ++stored;
  }
  FUZZ_CHECK(stored == received);
  for (uint32_t n = 0; n < kBlocks; ++n) {
    const bool expected = n >= first && n < first + received;
    FUZZ_CHECK(row->bitmap.test(n) == expected);
    FUZZ_CHECK(itemBitmap.test(n) == expected);
  }
  // Queries that came on the link went to the control task, which does not run here.
  node->resource->mails().reset();
  return 0;
}
