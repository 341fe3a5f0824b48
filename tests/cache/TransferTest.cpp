#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "cache/BlockStore.h"
#include "cache/Downloader.h"
#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "cache/Uploader.h"
#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/NodeDetails.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyConnectionType.h"
#include "runtime/Log.h"
#include "runtime/RateLimit.h"
#include "values/Configuration.h"
#include "support/CacheFixture.h"
#include "support/Eventually.h"
#include "support/ScriptedPeer.h"

namespace mivel {
namespace {

using test::acceptCaller;
using test::CacheFixture;
using test::ScriptedPeer;
constexpr uint32_t kLoopback = 0x7F000001;

// A node under test: a cache fixture with the four link tables.
struct TransferNode : CacheFixture {
  std::shared_ptr<ConnectionTable> tableC, tableD;
  TransferNode() {
    auto& locks = resource->locks();
    tableC = std::make_shared<ConnectionTable>(locks, kConnectionTableCLock);
    tableD = std::make_shared<ConnectionTable>(locks, kConnectionTableDLock);
    environment.setConnectionTables(std::make_shared<ConnectionTable>(locks, kConnectionTableALock),
                                    std::make_shared<ConnectionTable>(locks, kConnectionTableBLock),
                                    tableC, tableD);
    configuration->setConnectionTimeout(2);
  }
  ~TransferNode() {
    tableC->clear();
    tableD->clear();
  }
};

// The stored form of block n of a content.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> sealed(const std::vector<uint8_t>& content,
                                                             uint32_t n) {
  std::vector<uint8_t> bytes = test::blockOf(content, n);
  std::vector<uint8_t> hash = sealBlock(n, md5(content), bytes);
  return {hash, bytes};
}

void respond(NyConnection& link, uint32_t taskId, const std::vector<uint8_t>& content, uint32_t n,
             bool spoil = false) {
  auto [hash, bytes] = sealed(content, n);
  if (spoil) bytes[0] ^= 1;
  NyFileResponse response;
  response.setTaskId(taskId);
  response.setBlockNo(n);
  response.setBlockHash(hash);
  response.setData(bytes);
  link.sendCommand(response);
}

std::unique_ptr<NyFileRequest> readRequest(NyConnection& link) {
  for (;;) {
    auto raw = link.receiveCommand();
    if (raw->code() == static_cast<uint8_t>(CommandCode::FileRequest)) {
      return std::make_unique<NyFileRequest>(*raw);
    }
  }
}

// Reads what the downloader still says until it hangs up.
void hearUntilHungUp(NyConnection& link) {
  try {
    for (;;) link.receiveCommand();
  } catch (const std::exception&) {
  }
}

std::vector<uint32_t> storedNumbers(CacheFixture& f, const std::vector<uint8_t>& digest) {
  auto db = openBlockDatabase(cacheFilePath(f.configuration->cacheFolder(), digest));
  auto cursor = BlockCursor::range(*db, 0, 100000);
  std::vector<uint32_t> numbers;
  while (cursor.next()) {
    EXPECT_TRUE(verifyBlock(cursor.no(), digest, cursor.hash(), cursor.block()));
    numbers.push_back(cursor.no());
  }
  return numbers;
}

// A downloader of blocks first .. first + count - 1 of the content, from the node at the port.
std::unique_ptr<Downloader> makeDownloader(TransferNode& node, const std::vector<uint8_t>& content,
                                           const char* name, uint32_t first, uint32_t count,
                                           uint16_t port) {
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), name);
  auto file = std::make_shared<DownloadFile>(md5(content), static_cast<uint32_t>(content.size()),
                                             first, count);
  return std::make_unique<Downloader>(node.environment, item, file, SourceNode{kLoopback, port},
                                      node.resource);
}

struct DownloadCase {
  const char* title;
  uint32_t first, count;
  std::function<void(NyConnection&, const NyFileRequest&, const std::vector<uint8_t>&)> script;
  int32_t outcome;
  std::vector<uint32_t> stored;
  // What the run logs about the block it stopped at, if anything.
  const char* logged = nullptr;
};

TEST(DownloaderTest, OutcomesAgainstAScriptedPeer) {
  const auto content = test::randomBytes(75 * 65536 + 10, 21);
  auto sendAll = [](NyConnection& link, const NyFileRequest& r, const std::vector<uint8_t>& c) {
    for (uint32_t n = r.firstBlock(); n < r.firstBlock() + r.blockCount(); ++n)
      respond(link, r.taskId(), c, n);
  };
  std::vector<uint32_t> tenTo73;
  for (uint32_t n = 10; n < 74; ++n) tenTo73.push_back(n);
  const DownloadCase cases[] = {
      {"in order", 10, 64, sendAll, Downloader::kComplete, tenTo73},
      {"short last block", 74, 2, sendAll, Downloader::kComplete, {74, 75}},
      {"task id",
       0,
       3,
       [](NyConnection& link, const NyFileRequest& r, const std::vector<uint8_t>& c) {
         respond(link, r.taskId(), c, 0);
         respond(link, r.taskId() + 1, c, 1);
       },
       Downloader::kRefused,
       {0},
       "(1) task ID error"},
      {"md5",
       0,
       3,
       [](NyConnection& link, const NyFileRequest& r, const std::vector<uint8_t>& c) {
         respond(link, r.taskId(), c, 0);
         respond(link, r.taskId(), c, 1, true);
       },
       Downloader::kRefused,
       {0},
       "(1) md5 sum error"},
      {"close",
       0,
       3,
       [](NyConnection& link, const NyFileRequest& r, const std::vector<uint8_t>& c) {
         respond(link, r.taskId(), c, 0);
         NyClose close;
         link.sendCommand(close);
       },
       Downloader::kOtherFailure,
       {0}},
      {"limitation",
       0,
       3,
       [](NyConnection& link, const NyFileRequest&, const std::vector<uint8_t>&) {
         NyConnectedLimitation full;
         link.sendCommand(full);
       },
       Downloader::kPeerFull,
       {}},
      {"out of order",
       0,
       2,
       [](NyConnection& link, const NyFileRequest& r, const std::vector<uint8_t>& c) {
         respond(link, r.taskId(), c, 1);
       },
       Downloader::kRefused,
       {},
       "(0) md5 sum error"},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.title);
    TransferNode node;
    logs::setDirectory(node.dir.path());
    ScriptedPeer peer([&](NyConnection& link) {
      auto request = readRequest(link);
      EXPECT_EQ(request->firstBlock(), c.first);
      EXPECT_EQ(request->blockCount(), c.count);
      EXPECT_EQ(request->fileSize(), content.size());
      c.script(link, *request, content);
      hearUntilHungUp(link);
    });
    auto downloader = makeDownloader(node, content, "wanted.bin", c.first, c.count, peer.port());
    downloader->start();
    downloader->join();
    peer.join();
    EXPECT_EQ(downloader->outcome(), c.outcome) << downloader->errorMessage();
    EXPECT_EQ(storedNumbers(node, md5(content)), c.stored);
    CacheHeader row = node.index().find(md5(content), content.size());
    EXPECT_EQ(row.name, "wanted.bin");
    EXPECT_EQ(row.bitmap.count(76), c.stored.size());
    EXPECT_EQ(downloader->item()->presentBlocks(), c.stored.size());
    EXPECT_EQ(downloader->item()->bitmap(), row.bitmap) << "the item holds the very blocks stored";
    EXPECT_EQ(downloader->blocksReceived(), c.stored.size());
    // Blocks stored are the source's doing, should the whole file turn out wrong.
    EXPECT_EQ(downloader->item()->servedBy(), c.stored.empty()
                                                  ? std::vector<SourceNode>{}
                                                  : std::vector<SourceNode>{downloader->source()});
    EXPECT_EQ(node.tableD->count(), 0u) << "the link is gone after the run";
    {
      // A database that holds blocks names their file, for an index made anew.
      auto db = openBlockDatabase(cacheFilePath(node.configuration->cacheFolder(), md5(content)));
      std::optional<CachedFileFacts> facts = readFileFacts(*db, content.size());
      EXPECT_EQ(facts.has_value(), !c.stored.empty());
      if (facts) {
        EXPECT_EQ(facts->name, "wanted.bin");
        EXPECT_EQ(facts->mtime, row.mtime);
      }
    }
    const std::vector<uint8_t> logBytes = test::readFile((node.dir / logs::kTaskLogName).string());
    const std::string log(logBytes.begin(), logBytes.end());
    if (c.logged) {
      EXPECT_NE(log.find(toHex(md5(content)) + c.logged), std::string::npos) << log;
    }
    logs::setDirectory({});
  }
}

TEST(DownloaderTest, EveryPacingStoresTheSameBlocks) {
  const auto content = test::randomBytes(12 * 65536 + 3, 26);
  std::vector<uint32_t> all(13);
  for (uint32_t n = 0; n < all.size(); ++n) all[n] = n;
  for (int32_t cap : {Configuration::kRestAfterEachBlock, 0, 50000}) {
    SCOPED_TRACE(cap);
    TransferNode node;
    node.configuration->setDownloadRateCap(cap);
    ScriptedPeer peer([&](NyConnection& link) {
      auto request = readRequest(link);
      for (uint32_t n = 0; n < request->blockCount(); ++n) {
        respond(link, request->taskId(), content, n);
      }
      hearUntilHungUp(link);
    });
    auto downloader = makeDownloader(node, content, "paced.bin", 0, 13, peer.port());
    downloader->start();
    downloader->join();
    peer.join();
    EXPECT_EQ(downloader->outcome(), Downloader::kComplete) << downloader->errorMessage();
    EXPECT_EQ(storedNumbers(node, md5(content)), all);
    // Only a cap draws on the node's share; every block is counted against it.
    EXPECT_EQ(node.environment.downloadRate().booked(), cap > 0 ? 13 * kBlockSize : 0);
  }
}

TEST(DownloaderTest, FourTimeOutsEndTheRunAndThreeDoNot) {
  const auto content = test::randomBytes(2 * 65536, 22);
  for (int silentSeconds : {7, 9}) {
    // With a 2-second time-out, 7 s of silence costs three waits, 9 s costs four.
    SCOPED_TRACE(silentSeconds);
    TransferNode node;
    ScriptedPeer peer([&](NyConnection& link) {
      auto request = readRequest(link);
      std::this_thread::sleep_for(std::chrono::seconds(silentSeconds));
      try {
        respond(link, request->taskId(), content, 0);
        respond(link, request->taskId(), content, 1);
        for (;;) link.receiveCommand();
      } catch (const std::exception&) {
      }
    });
    auto downloader = makeDownloader(node, content, "slow.bin", 0, 2, peer.port());
    downloader->start();
    downloader->join();
    peer.join();
    if (silentSeconds == 7) {
      EXPECT_EQ(downloader->outcome(), Downloader::kComplete);
      EXPECT_EQ(storedNumbers(node, md5(content)), (std::vector<uint32_t>{0, 1}));
    } else {
      EXPECT_EQ(downloader->outcome(), Downloader::kTimedOut);
      EXPECT_TRUE(storedNumbers(node, md5(content)).empty());
    }
  }
}

TEST(DownloaderTest, APeerThatTalksButNeverAnswersIsTimedOutAsASilentOne) {
  // Commands the run does not wait for keep coming, but no block: four time-outs' worth of time
  // without a response ends the run as four time-outs do.
  const auto content = test::randomBytes(2 * 65536, 24);
  TransferNode node;
  ScriptedPeer peer([&](NyConnection& link) {
    auto request = readRequest(link);
    try {
      for (int i = 0; i < 60; ++i) {
        NyFileRequest chatter = *request;
        link.sendCommand(chatter);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    } catch (const std::exception&) {
      // The downloader gave up and closed the link.
    }
  });
  auto downloader = makeDownloader(node, content, "chatty.bin", 0, 2, peer.port());
  downloader->start();
  if (!test::eventually([&] { return downloader->state() == Thread::kEnded; },
                        std::chrono::seconds(20))) {
    downloader->requestStop();
  }
  downloader->join();
  peer.join();
  EXPECT_EQ(downloader->outcome(), Downloader::kTimedOut);
}

TEST(DownloaderTest, TheRateCanBeReadFromAnotherThreadWhileTheRunGoesOn) {
  // The task list reads every worker's rate on the front end's thread.
  const auto content = test::randomBytes(6 * 65536, 25);
  TransferNode node;
  ScriptedPeer peer([&](NyConnection& link) {
    auto request = readRequest(link);
    try {
      for (uint32_t n = 0; n < 6; ++n) {
        respond(link, request->taskId(), content, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      for (;;) link.receiveCommand();
    } catch (const std::exception&) {
    }
  });
  auto downloader = makeDownloader(node, content, "rated.bin", 0, 6, peer.port());
  downloader->start();
  // Read without a lock, as the front end does (a ThreadSanitizer build shows any race).
  uint64_t readings = 0;
  while (downloader->state() != Thread::kEnded) {
    readings += downloader->speed() / 1024 + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  downloader->join();
  peer.join();
  EXPECT_GT(readings, 0u);
  EXPECT_EQ(downloader->outcome(), Downloader::kComplete);
  EXPECT_EQ(storedNumbers(node, md5(content)).size(), 6u);
}

TEST(DownloaderTest, AStopIsHeardWhileAPeerTricklesABlock) {
  const auto content = test::randomBytes(2 * 65536, 24);
  TransferNode node;
  std::atomic<bool> trickling = false, enough = false;
  ScriptedPeer peer([&](NyConnection& link) {
    readRequest(link);
    try {
      // A response whose bytes come far apart, each well within the time-out: read to its end
      // without a break, it would keep the downloader deaf to its stop request for hours.
      link.sendBytes({0x70, 0x11, 0x01, 0x00, 21});
      trickling = true;
      while (!enough) {
        link.sendBytes({0});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    } catch (const std::exception&) {
      // The downloader gave up on the link.
    }
  });
  auto downloader = makeDownloader(node, content, "slow.bin", 0, 2, peer.port());
  downloader->start();
  ASSERT_TRUE(test::eventually([&] { return trickling.load(); }, std::chrono::seconds(20)));
  downloader->requestStop();
  const bool heard = downloader->join(20000);
  enough = true;
  downloader->join();
  peer.join();
  EXPECT_TRUE(heard) << "the stop request waited for the whole block";
  EXPECT_NE(downloader->outcome(), Downloader::kComplete);
}

TEST(DownloaderTest, NoPeerIsARefusalAndAnExistingEntryKeepsItsRow) {
  TransferNode node;
  const auto content = test::randomBytes(65536 * 2, 23);
  test::makeEntry(node, content, "stored.bin", {0}, false);
  uint16_t closedPort;
  {
    NyConnection probe;
    probe.listen(0, 1);
    closedPort = probe.localAddress().port();
  }
  auto downloader = makeDownloader(node, content, "other.bin", 1, 1, closedPort);
  downloader->start();
  downloader->join();
  EXPECT_EQ(downloader->outcome(), Downloader::kRefused);
  EXPECT_EQ(downloader->label(), "stored.bin");
  CacheHeader row = node.index().find(md5(content), content.size());
  EXPECT_EQ(row.name, "stored.bin");
  EXPECT_TRUE(row.bitmap.test(0));
}

// The requesting side of an upload: opens a transfer link to the node, sends one request, and
// records what comes back until the link closes or stays quiet.
struct Requester {
  std::vector<uint32_t> blocks;
  bool closed = false;
  std::thread thread;

  // ownPort: the port the requesting node says it listens on; it tells two requesters apart.
  Requester(uint16_t port, const NyFileRequest& request, uint16_t ownPort) {
    thread = std::thread([this, port, request, ownPort] {
      Configuration configuration;
      configuration.setConnectionTimeout(5);
      configuration.setListeningPort(ownPort);
      Connection link;
      link.open(5, NyConnectionType::kTransferLink,
                std::make_shared<NodeDetails>(InternetAddress(kLoopback, port)), configuration);
      NyFileRequest ask = request;
      link.connection().sendCommand(ask);
      link.connection().setTimeout(2, 0);
      try {
        for (;;) {
          auto raw = link.connection().receiveCommand();
          if (raw->code() == static_cast<uint8_t>(CommandCode::FileResponse)) {
            blocks.push_back(NyFileResponse(*raw).blockNo());
          } else if (raw->code() == static_cast<uint8_t>(CommandCode::Close)) {
            closed = true;
            break;
          }
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~Requester() {
    if (thread.joinable()) thread.join();
  }
};

NyFileRequest requestFor(const std::vector<uint8_t>& content, uint32_t taskId, uint32_t first,
                         uint32_t count) {
  NyFileRequest request;
  request.setTaskId(taskId);
  request.setFirstBlock(first);
  request.setBlockCount(count);
  request.setHash(md5(content));
  request.setFileSize(static_cast<uint32_t>(content.size()));
  return request;
}

// One upload as the node runs it: a requester calls the node with its request, and the node
// takes the link into its table of incoming transfer links, reads the request and makes the
// uploader that serves it (not started).
struct Upload {
  NyConnection listener;
  std::unique_ptr<Requester> requester;
  std::shared_ptr<Connection> link = std::make_shared<Connection>();
  std::shared_ptr<Uploader> uploader;

  Upload(TransferNode& node, const NyFileRequest& request, uint16_t requesterPort = 3129) {
    listener.setTimeout(20, 0);
    listener.listen(0, 4);
    requester =
        std::make_unique<Requester>(listener.localAddress().port(), request, requesterPort);
    // What the node task and connection task do for a caller and its request.
    auto accepted = acceptCaller(listener);
    NyConnectionType type;
    link->answer(accepted.second, std::move(accepted.first), *node.configuration, type);
    node.tableC->add(link->key(), link);
    link->connection().setTimeout(10, 0);
    NyFileRequest received(*link->connection().receiveCommand());
    link->setBusy();
    uploader = std::make_shared<Uploader>(node.environment, node.resource,
                                          std::make_shared<UploadFile>(received), link);
  }
};

TEST(UploaderTest, ServesRunsGapsAndNothingPastTheEnd) {
  struct Case {
    const char* title;
    std::vector<uint32_t> held;  // empty: no block database at all
    uint32_t first, count;
    std::vector<uint32_t> sent;
    bool closed;
    int32_t outcome;
  };
  const Case cases[] = {
      {"whole run", {0, 1, 2}, 0, 3, {0, 1, 2}, false, Uploader::kServed},
      {"gap", {0, 2}, 0, 3, {0}, true, Uploader::kServed},
      {"past the end", {0, 1, 2}, 10, 3, {}, false, Uploader::kServed},
      {"no database", {}, 0, 3, {}, false, Uploader::kNotServed},
  };
  const auto content = test::randomBytes(3 * 65536 - 7, 31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TransferNode node;
    if (!c.held.empty()) test::makeEntry(node, content, "served.bin", c.held, false);
    Upload upload(node, requestFor(content, 77, c.first, c.count));
    Uploader& uploader = *upload.uploader;
    uploader.start();
    uploader.join();
    upload.requester->thread.join();
    EXPECT_EQ(uploader.outcome(), c.outcome) << uploader.errorMessage();
    EXPECT_EQ(upload.requester->blocks, c.sent);
    EXPECT_EQ(upload.requester->closed, c.closed);
    if (!c.held.empty()) {
      EXPECT_EQ(node.index().find(md5(content), content.size()).referred_count, c.sent.size());
    }
    // A link that was closed has left the table; one that served is free for the next request.
    EXPECT_EQ(node.tableC->count(), c.closed ? 0u : 1u);
    if (!c.closed) {
      EXPECT_FALSE(upload.link->isBusy());
    }
  }
}

TEST(UploaderTest, TwoCappedUploadsDrawOnTheNodesOneShare) {
  TransferNode node;
  node.configuration->setUploadRateCap(4096);
  const uint32_t blocks = 20;
  const auto content = test::randomBytes(blocks * 65536, 43);
  std::vector<uint32_t> numbers(blocks);
  for (uint32_t n = 0; n < blocks; ++n) numbers[n] = n;
  test::makeEntry(node, content, "capped.bin", numbers, false);
  // Two requesting nodes; each waits only so long for its first block, so each upload starts
  // at once.
  Upload first(node, requestFor(content, 1, 0, blocks), 4001);
  first.uploader->start();
  Upload second(node, requestFor(content, 2, 0, blocks), 4002);
  second.uploader->start();
  for (Upload* upload : {&first, &second}) {
    upload->uploader->join();
    upload->requester->thread.join();
    EXPECT_EQ(upload->uploader->outcome(), Uploader::kServed) << upload->uploader->errorMessage();
    EXPECT_EQ(upload->requester->blocks, numbers);
  }
  EXPECT_EQ(node.environment.uploadRate().booked(), 2 * content.size());
}

TEST(UploaderTest, BlocksArrivingWhileTheSameFileIsServedAreStored) {
  // A node fetches blocks of a file while it serves the blocks it has of it: the upload must not
  // keep the block file locked from one send to the next, or the downloader's merge fails.
  TransferNode node;
  const uint32_t held = 60;
  const auto content = test::randomBytes((held + 1) * 65536, 41);
  std::vector<uint32_t> blocks(held);
  for (uint32_t n = 0; n < held; ++n) blocks[n] = n;
  test::makeEntry(node, content, "shared.bin", blocks, false);

  Upload upload(node, requestFor(content, 5, 0, held));
  Uploader& uploader = *upload.uploader;
  uploader.start();
  while (uploader.done() == 0 && uploader.state() != Thread::kEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The last block arrives from elsewhere, as a downloader stores it.
  auto db = openBlockDatabase(cacheFilePath(node.configuration->cacheFolder(), md5(content)));
  std::mutex mergeLock;
  ReceivedBlocks received(*db, mergeLock, md5(content));
  auto [hash, bytes] = sealed(content, held);
  EXPECT_TRUE(received.add(held, hash, bytes));
  const bool overlapped = uploader.state() != Thread::kEnded;
  EXPECT_EQ(received.finish(), std::nullopt);
  db->close();
  uploader.join();
  upload.requester->thread.join();
  EXPECT_TRUE(overlapped) << "the merge came after the upload; nothing was shown";
  EXPECT_EQ(uploader.outcome(), Uploader::kServed) << uploader.errorMessage();
  EXPECT_EQ(upload.requester->blocks.size(), held);
  EXPECT_EQ(storedNumbers(node, md5(content)).size(), held + 1);
}

}  // namespace
}  // namespace mivel
