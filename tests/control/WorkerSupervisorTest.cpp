#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cache/CacheDecoder.h"
#include "cache/CacheEncoder.h"
#include "cache/DownloadList.h"
#include "cache/Downloader.h"
#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "cache/Uploader.h"
#include "control/ControlTask.h"
#include "control/WorkerSupervisor.h"
#include "network/ConnectionTable.h"
#include "network/NodeDetails.h"
#include "network/ReceivedCommand.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/ArrayBox.h"
#include "runtime/EventLines.h"
#include "runtime/WorkerTable.h"
#include "search/KeyTable.h"
#include "search/KeyTask.h"
#include "search/OwnKeys.h"
#include "support/CacheFixture.h"
#include "support/RawPeer.h"
#include "support/ScriptedPeer.h"
#include "values/Settings.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr uint32_t kLoopback = 0x7F000001;

// An engine's tables without its tasks; the supervisor's mails are kept for inspection.
struct SupervisorFixture : test::CacheFixture {
  std::vector<std::pair<uint32_t, Mail>> mails;
  std::shared_ptr<ConnectionTable> tableC;
  WorkerSupervisor supervisor;

  SupervisorFixture()
      : supervisor(environment, resource,
                   [this](uint32_t box, Mail mail) { mails.emplace_back(box, std::move(mail)); }) {
    auto& locks = resource->locks();
    tableC = std::make_shared<ConnectionTable>(locks, kConnectionTableCLock);
    environment.setConnectionTables(
        std::make_shared<ConnectionTable>(locks, kConnectionTableALock),
        std::make_shared<ConnectionTable>(locks, kConnectionTableBLock), tableC,
        std::make_shared<ConnectionTable>(locks, kConnectionTableDLock));
    environment.setWorkerTables(
        std::make_shared<WorkerTable<Uploader>>(locks, kUploaderTableLock),
        std::make_shared<WorkerTable<Downloader>>(locks, kDownloaderTableLock),
        std::make_shared<WorkerTable<CacheEncoder>>(locks, kEncoderTableLock),
        std::make_shared<WorkerTable<CacheDecoder>>(locks, kDecoderTableLock));
    environment.setDownloadList(std::make_shared<DownloadList>(locks, kDownloadListLock));
    configuration->setConnectionTimeout(2);
  }
  ~SupervisorFixture() {
    environment.uploaderTable().clear();
    environment.downloaderTable().clear();
    environment.encoderTable().clear();
    environment.decoderTable().clear();
    tableC->clear();
    environment.connectionTableD().clear();
  }

  // A key table, for a node at 127.0.0.1:4000.
  std::shared_ptr<KeyTable> keyTable() {
    configuration->setOwnAddress(kLoopback);
    configuration->setListeningPort(4000);
    auto keys = std::make_shared<KeyTable>((dir / "keytable.db").string(), resource->locks(),
                                           kKeyTableLock);
    environment.setKeyTable(keys);
    return keys;
  }

  // Runs passes until the condition holds (or 30 s have gone by).
  template <class Condition>
  bool superviseUntil(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      supervisor.supervise();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The hashes the download list file holds now, in hexadecimal.
  std::vector<std::string> listed() const {
    std::vector<std::string> hashes;
    for (const DownloadRecord& record : readDownloadRecords(configuration->downloadListFile())) {
      hashes.push_back(toHex(record.hash));
    }
    return hashes;
  }

  std::vector<std::string> words(uint32_t kind) const {
    std::vector<std::string> result;
    for (const auto& [box, mail] : mails) {
      if (box != kQueryTaskNumber || mail.kind() != kind) continue;
      for (const auto& word : mail.bodyAs<ArrayBox<std::string>>()->array()) result.push_back(word);
    }
    return result;
  }
};

TEST(WorkerSupervisorTest, UploadFolderFilesMoveIntoTheCacheOneAtATime) {
  SupervisorFixture f;
  f.supervisor.supervise();
  EXPECT_EQ(f.supervisor.encodeQueueLength(), 0u) << "an empty folder queues nothing";
  EXPECT_EQ(f.environment.encoderTable().count(), 0u);

  const auto a = test::randomBytes(70000, 1), b = test::randomBytes(10, 2);
  test::writeFile(f.upload("a.bin"), a);
  test::writeFile(f.upload("b.bin"), b);
  fs::create_directories(f.dir / "up" / "folder");
  f.supervisor.supervise();
  EXPECT_EQ(f.supervisor.encodeQueueLength(), 2u) << "folders are not encoded";
  f.supervisor.supervise();
  EXPECT_EQ(f.environment.encoderTable().count(), 1u);
  EXPECT_EQ(f.supervisor.encodeQueueLength(), 1u);
  ASSERT_TRUE(f.superviseUntil(
      [&] { return !fs::exists(f.upload("a.bin")) && !fs::exists(f.upload("b.bin")); }));
  EXPECT_TRUE(f.index().find(md5(a), a.size()).isCompleted());
  EXPECT_TRUE(f.index().find(md5(b), b.size()).isCompleted());
  EXPECT_TRUE(fs::exists(f.dir / "up" / "folder"));
}

TEST(WorkerSupervisorTest, ASourceFileStaysWhenItsEntryIsNotComplete) {
  SupervisorFixture f;
  const auto content = test::randomBytes(1000, 3);
  // A download of the same file holds its cache entry: the encoder must leave it, and the file.
  test::makeEntry(f, content, "c.bin", {}, false);
  test::writeFile(f.upload("c.bin"), content);
  f.supervisor.supervise();  // lists the folder
  f.supervisor.supervise();  // starts the encoder
  ASSERT_EQ(f.environment.encoderTable().count(), 1u);
  auto encoder = f.environment.encoderTable().values().front();
  encoder->join();
  f.supervisor.supervise();  // reaps it
  EXPECT_EQ(encoder->resultCode(), -1);
  EXPECT_TRUE(fs::exists(f.upload("c.bin")));
  EXPECT_FALSE(f.index().find(md5(content), content.size()).isCompleted());
}

TEST(WorkerSupervisorTest, AFileThatCannotBeEncodedRestsUnlessItChangesAndIsReportedOnce) {
  SupervisorFixture f;
  int64_t now = 1000;
  f.supervisor.setClock([&] { return now; });
  auto events = eventLines().subscribe();
  auto block = [&](const std::vector<uint8_t>& content) {
    // Where its block database would go stands something that is no database.
    fs::create_directories(fs::path(cacheFilePath(f.configuration->cacheFolder(), md5(content))) /
                           "x");
  };
  // One pass a second, each encoder waited for: every encoder shows after the pass that starts it.
  auto encodersUntil = [&](int64_t end) {
    int started = 0;
    for (; now < end; ++now) {
      f.supervisor.supervise();
      for (const auto& encoder : f.environment.encoderTable().values()) {
        encoder->join();
        ++started;
      }
    }
    return started;
  };
  auto reports = [&] {
    int count = 0;
    for (const EventLine& line : events->take()) {
      if (line.text.find("stuck.bin: ") != std::string::npos) ++count;
    }
    return count;
  };

  const auto content = test::randomBytes(70000, 9);
  test::writeFile(f.upload("stuck.bin"), content);
  block(content);
  EXPECT_EQ(encodersUntil(1100), 3) << "at once, 30 s after the failure, 60 s after the next";
  EXPECT_EQ(reports(), 1);

  const auto changed = test::randomBytes(70001, 10);
  test::writeFile(f.upload("stuck.bin"), changed);
  block(changed);
  EXPECT_EQ(encodersUntil(1105), 1) << "a file that changed is tried again at once";
  EXPECT_EQ(reports(), 1);

  fs::remove_all(cacheFilePath(f.configuration->cacheFolder(), md5(content)));
  fs::remove_all(cacheFilePath(f.configuration->cacheFolder(), md5(changed)));
  now += BackOff::kFirstSeconds;
  ASSERT_TRUE(f.superviseUntil([&] { return !fs::exists(f.upload("stuck.bin")); }));
  EXPECT_TRUE(f.index().find(md5(changed), changed.size()).isCompleted());
}

TEST(WorkerSupervisorTest, AddingADownloadTwiceChangesNothing) {
  SupervisorFixture f;
  const auto content = test::randomBytes(3 * 65536, 4);
  test::makeEntry(f, content, "old name.bin", {0, 2}, false);
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "new name.bin");
  f.supervisor.addDownload(item);
  EXPECT_EQ(item->presentBlocks(), 2u) << "progress comes from the cache entry";
  EXPECT_EQ(f.index().find(md5(content), content.size()).name, "new name.bin");
  EXPECT_EQ(f.words(kAddSearchWordMail), std::vector<std::string>{"%" + toHex(md5(content))});
  EXPECT_EQ(f.listed(), std::vector<std::string>{toHex(md5(content))}) << "saved at once";

  f.supervisor.addDownload(std::make_shared<DownloadItem>(md5(content), content.size(), "x"));
  EXPECT_EQ(f.environment.downloadList().find(md5(content)), item);
  EXPECT_EQ(f.words(kAddSearchWordMail).size(), 1u);

  f.supervisor.removeDownload(item);
  EXPECT_EQ(f.environment.downloadList().count(), 0u);
  EXPECT_TRUE(f.listed().empty());
  EXPECT_EQ(f.words(kRemoveSearchWordMail), std::vector<std::string>{"%" + toHex(md5(content))});
}

TEST(WorkerSupervisorTest, CompleteDownloadsAreMarkedAndDecoded) {
  SupervisorFixture f;
  const auto content = test::randomBytes(2 * 65536 + 3, 5);
  // All blocks arrived, but nothing has yet told the index the entry is complete.
  test::makeEntry(f, content, "done.bin", {0, 1, 2}, false);
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "done.bin");
  auto empty = std::make_shared<DownloadItem>(md5(std::string_view()), 0, "empty.txt");
  f.supervisor.addDownload(item);
  f.supervisor.addDownload(empty);
  EXPECT_EQ(f.listed().size(), 2u);
  ASSERT_TRUE(f.superviseUntil([&] {
    return fs::exists(f.download("done.bin")) && fs::exists(f.download("empty.txt")) &&
           f.environment.decoderTable().count() == 0;
  }));
  EXPECT_TRUE(item->finished());
  EXPECT_TRUE(empty->finished());
  EXPECT_EQ(test::readFile(f.download("done.bin")), content);
  EXPECT_EQ(fs::file_size(f.download("empty.txt")), 0u);
  EXPECT_TRUE(f.index().find(md5(content), content.size()).isCompleted());
  EXPECT_EQ(f.words(kRemoveSearchWordMail).size(), 2u);
  EXPECT_TRUE(f.listed().empty()) << "files in place are not resumed at the next start";
}

TEST(WorkerSupervisorTest, AnItemLargerThanTheCacheHoldsDoesNotEndThePass) {
  // The download list file is text: an item may claim any size, and is read back every start.
  SupervisorFixture f;
  const std::vector<uint8_t> hash(16, 0x5A);
  auto huge = std::make_shared<DownloadItem>(hash, uint64_t{kMaxBlocks} * kBlockSize + 1, "huge");
  huge->addSource(SourceNode{kLoopback, 9});
  f.environment.downloadList().addItem(huge);
  EXPECT_NO_THROW(f.supervisor.supervise());
  EXPECT_EQ(f.environment.downloaderTable().count(), 0u);
}

TEST(WorkerSupervisorTest, RemovingWithDataDeletesTheEntry) {
  SupervisorFixture f;
  const auto content = test::randomBytes(100, 6);
  test::makeEntry(f, content, "gone.bin", {0}, true);
  const std::string database = cacheFilePath(f.configuration->cacheFolder(), md5(content));
  // Left by a write cut short: it would be played into a later database of that name.
  test::writeFile(database + "-journal", std::vector<uint8_t>(512, 1));
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "gone.bin");
  f.supervisor.removeDownloadWithData(item);
  EXPECT_FALSE(f.index().exists(md5(content), content.size()));
  EXPECT_FALSE(fs::exists(database));
  EXPECT_FALSE(fs::exists(database + "-journal"));
}

TEST(WorkerSupervisorTest, AnEncodedFileIsAKeyAtOnceAndItsKeyLeavesWithItsEntry) {
  SupervisorFixture f;
  auto keys = f.keyTable();
  const auto shared = test::randomBytes(1000, 7);
  test::writeFile(f.upload("shared song.ogg"), shared);
  ASSERT_TRUE(f.superviseUntil([&] { return !fs::exists(f.upload("shared song.ogg")); }));
  // No key task runs here: the pass that reaped the encoder stored the key.
  KeyList found = keys->searchWords("song", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(toHex(found[0]->hash()), toHex(md5(shared)));
  EXPECT_EQ(found[0]->size(), shared.size());
  EXPECT_EQ(found[0]->key_address(), kLoopback);
  EXPECT_EQ(found[0]->key_port(), 4000);
  EXPECT_EQ(found[0]->key_version(), 5);
  EXPECT_GE(found[0]->timer(), 1500);

  // A file whose key in the table names another holder keeps that key when its entry goes.
  const auto other = test::randomBytes(2000, 8);
  test::makeEntry(f, other, "other song.ogg", {0}, true);
  auto foreign = std::make_shared<NyKeyInformation>(*found[0]);
  foreign->setHash(md5(other));
  foreign->setSize(static_cast<uint32_t>(other.size()));
  foreign->setKey_port(4001);
  keys->addKeyArray({foreign});

  for (const auto& content : {shared, other}) {
    f.supervisor.removeDownloadWithData(
        std::make_shared<DownloadItem>(md5(content), content.size(), "x"));
  }
  EXPECT_TRUE(keys->searchHash(md5(shared), 10).empty()) << "this node no longer holds it";
  ASSERT_EQ(keys->searchHash(md5(other), 10).size(), 1u);
  EXPECT_EQ(keys->searchHash(md5(other), 10)[0]->key_port(), 4001);
}

TEST(WorkerSupervisorTest, RemovingADownloadOfTheWrongSizeKeepsTheBlocksOfTheRealEntry) {
  SupervisorFixture f;
  // A key may name a cached file's hash with another size; both entries share one block file.
  const auto content = test::randomBytes(100, 6);
  test::makeEntry(f, content, "kept.bin", {0}, true);
  auto bogus = std::make_shared<DownloadItem>(md5(content), 5 * 65536, "kept.bin");
  CacheHeader row;
  row.hash = md5(content);
  row.size = bogus->size();
  f.index().insert(row);
  f.supervisor.removeDownloadWithData(bogus);
  EXPECT_FALSE(f.index().exists(md5(content), bogus->size()));
  EXPECT_TRUE(f.index().find(md5(content), content.size()).isCompleted());
  EXPECT_TRUE(fs::exists(cacheFilePath(f.configuration->cacheFolder(), md5(content))));
}

TEST(WorkerSupervisorTest, ADownloadRunsFromItsSourceAndSettlesIt) {
  SupervisorFixture f;
  const auto content = test::randomBytes(3 * 65536, 7);
  test::ScriptedPeer peer([&](NyConnection& link) {
    NyFileRequest request(*link.receiveCommand());
    EXPECT_EQ(request.firstBlock(), 0u);
    EXPECT_EQ(request.blockCount(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
      std::vector<uint8_t> bytes = test::blockOf(content, n);
      NyFileResponse response;
      response.setTaskId(request.taskId());
      response.setBlockNo(n);
      response.setBlockHash(sealBlock(n, md5(content), bytes));
      response.setData(bytes);
      link.sendCommand(response);
    }
    try {
      for (;;) link.receiveCommand();
    } catch (const std::exception&) {
    }
  });
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "fetched.bin");
  f.supervisor.addDownload(item);
  NyKeyInformation key;
  key.setHash(md5(content));
  key.setSize(static_cast<uint32_t>(content.size()));
  key.setName("fetched.bin");
  key.setKey_address(kLoopback);
  key.setKey_port(peer.port());
  f.supervisor.attachKeys({std::make_shared<NyKeyInformation>(key)});
  ASSERT_EQ(item->sourceCount(), 1u);
  auto source = item->sources().front();
  EXPECT_EQ(source->priority(), Distributor::kFreshPriority);

  ASSERT_TRUE(f.superviseUntil([&] { return fs::exists(f.download("fetched.bin")); }));
  EXPECT_EQ(test::readFile(f.download("fetched.bin")), content);
  EXPECT_FALSE(source->inUse());
  EXPECT_TRUE(source->isActive());
  EXPECT_EQ(source->priority(), 3 + 1) << "blocks received, plus one for a complete run";
  EXPECT_EQ(item->requestLimit(), 128u);
  EXPECT_EQ(item->users(), 0);
  bool toldNodeTask = false;
  for (const auto& [box, mail] : f.mails) {
    if (box == kNodeTaskNumber && mail.kind() == kNodeDetailsMail) toldNodeTask = true;
  }
  EXPECT_TRUE(toldNodeTask);
}

TEST(WorkerSupervisorTest, ASourceThatSentABadBlockIsTriedAgainAfterAPauseThatGrows) {
  SupervisorFixture f;
  int64_t now = 1000;
  f.supervisor.setClock([&] { return now; });
  const auto content = test::randomBytes(2 * 65536, 8);
  std::atomic<int> calls = 0;
  // The only source: twice a block that fails its check, then the file.
  test::ScriptedPeer peer(
      [&](NyConnection& link) {
        NyFileRequest request(*link.receiveCommand());
        const bool bad = calls < 2;
        try {
          for (uint32_t n = request.firstBlock(); n < request.firstBlock() + request.blockCount();
               ++n) {
            std::vector<uint8_t> bytes = test::blockOf(content, n);
            std::vector<uint8_t> hash = sealBlock(n, md5(content), bytes);
            if (bad) hash[0] ^= 0xFF;
            NyFileResponse response;
            response.setTaskId(request.taskId());
            response.setBlockNo(n);
            response.setBlockHash(hash);
            response.setData(bytes);
            link.sendCommand(response);
          }
          for (;;) link.receiveCommand();
        } catch (const std::exception&) {
          // The node hung up, at the bad block or at the end.
        }
        ++calls;
      },
      3);
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "again.bin");
  f.supervisor.addDownload(item);
  NyKeyInformation key;
  key.setHash(md5(content));
  key.setSize(static_cast<uint32_t>(content.size()));
  key.setKey_address(kLoopback);
  key.setKey_port(peer.port());
  f.supervisor.attachKeys({std::make_shared<NyKeyInformation>(key)});
  auto source = item->sources().front();
  auto ranSettled = [&](int run) {
    return f.superviseUntil(
        [&] { return calls == run && f.environment.downloaderTable().count() == 0; });
  };

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(ranSettled(run));
    EXPECT_TRUE(source->isIdle());
    const int64_t pause = run == 1 ? 30 : 60;
    ASSERT_EQ(source->retryAt(), now + pause);
    for (int64_t end = now + pause; now < end; now += 5) {
      f.supervisor.supervise();
      EXPECT_EQ(f.environment.downloaderTable().count(), 0u) << "resting at " << now;
    }
  }
  ASSERT_TRUE(f.superviseUntil([&] { return fs::exists(f.download("again.bin")); }));
  EXPECT_EQ(test::readFile(f.download("again.bin")), content);
  EXPECT_EQ(calls, 3);
}

// A source that serves the blocks asked for from the bytes given, each sealed under the digest:
// under the real file's digest, other bytes pass every block check.
std::function<void(NyConnection&)> serving(const std::vector<uint8_t>& bytes,
                                           std::vector<uint8_t> digest, std::atomic<int>& calls) {
  return [&bytes, digest, &calls](NyConnection& link) {
    NyFileRequest request(*link.receiveCommand());
    ++calls;
    try {
      for (uint32_t n = request.firstBlock(); n < request.firstBlock() + request.blockCount();
           ++n) {
        std::vector<uint8_t> block = test::blockOf(bytes, n);
        NyFileResponse response;
        response.setTaskId(request.taskId());
        response.setBlockNo(n);
        response.setBlockHash(sealBlock(n, digest, block));
        response.setData(block);
        link.sendCommand(response);
      }
      for (;;) link.receiveCommand();
    } catch (const std::exception&) {
      // The node hung up once it had the run.
    }
  };
}

std::shared_ptr<NyKeyInformation> keyFor(const std::vector<uint8_t>& content, uint16_t port) {
  auto key = std::make_shared<NyKeyInformation>();
  key->setHash(md5(content));
  key->setSize(static_cast<uint32_t>(content.size()));
  key->setKey_address(kLoopback);
  key->setKey_port(port);
  return key;
}

// The event lines taken from the subscription that hold the text.
std::vector<std::string> linesWith(EventSubscription& events, const std::string& text) {
  std::vector<std::string> found;
  for (const EventLine& line : events.take()) {
    if (line.text.find(text) != std::string::npos) found.push_back(line.text);
  }
  return found;
}

TEST(WorkerSupervisorTest, AFullDownloadListTakesNoMoreAndSaysSo) {
  SupervisorFixture f;
  auto& list = f.environment.downloadList();
  for (size_t i = 0; i < kMaxDownloadListItems; ++i) {
    std::vector<uint8_t> hash(16, 0);
    for (size_t b = 0; b < sizeof i; ++b) hash[b] = static_cast<uint8_t>(i >> (8 * b));
    list.addItem(std::make_shared<DownloadItem>(hash, 1, "x"));
  }
  auto events = eventLines().subscribe();
  const auto content = test::randomBytes(100, 21);
  f.supervisor.addDownload(std::make_shared<DownloadItem>(md5(content), content.size(), "one more"));
  EXPECT_EQ(list.count(), kMaxDownloadListItems);
  EXPECT_EQ(list.find(md5(content)), nullptr);
  EXPECT_TRUE(f.words(kAddSearchWordMail).empty());
  EXPECT_EQ(linesWith(*events, "download not added: one more (" + toHex(md5(content)) +
                                   "): the download list holds 10000 downloads already")
                .size(),
            1u);
}

TEST(WorkerSupervisorTest, ALinkDownloadSearchesUntilAKeyAgreesAndRefusesTheOthersOnce) {
  SupervisorFixture f;
  f.keyTable();
  const auto content = test::randomBytes(70000, 23);
  const std::string hex = toHex(md5(content));
  auto named = [&](const std::string& name, uint32_t size, uint16_t port) {
    auto key = keyFor(content, port);
    key->setName(name);
    key->setSize(size);
    key->setTimer(100);
    return key;
  };
  // A key the table knew before the link came, under another name: not a source.
  storeKeys(f.environment.keyTable(), {named("other.bin", 70000, 5001)}, 100, [](auto&&) {});
  auto events = eventLines().subscribe();
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "wanted file.bin");
  item->setFromLink(true);
  f.supervisor.addDownload(item);
  EXPECT_EQ(item->state(), DownloadItem::State::kSearching);
  EXPECT_EQ(f.words(kAddSearchWordMail), std::vector<std::string>{"%" + hex});
  EXPECT_EQ(linesWith(*events, "download refused a key: wanted file.bin (" + hex +
                                   "): the key from 127.0.0.1:5001 does not fit: its name "
                                   "other.bin is not the link's")
                .size(),
            1u);

  // Another size, another name: refused, each said once however often it comes.
  for (int i = 0; i < 3; ++i) {
    f.supervisor.attachKeys({named("wanted file.bin", 69999, 5002), named("x", 70000, 5003)});
  }
  EXPECT_EQ(item->sourceCount(), 0u);
  EXPECT_EQ(item->state(), DownloadItem::State::kSearching);
  const std::vector<std::string> refused = linesWith(*events, "refused a key");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("127.0.0.1:5002 does not fit: its size 69999 is not the link's 70000"),
            std::string::npos)
      << refused[0];

  f.supervisor.attachKeys({named("wanted file.bin", 70000, 5004)});
  EXPECT_EQ(item->sourceCount(), 1u);
  EXPECT_EQ(item->state(), DownloadItem::State::kWaiting);
  EXPECT_EQ(readDownloadRecords(f.configuration->downloadListFile()).at(0).fromLink, true);

  // Without a link the name is not asked after.
  const auto other = test::randomBytes(100, 24);
  auto plain = std::make_shared<DownloadItem>(md5(other), other.size(), "plain.bin");
  f.supervisor.addDownload(plain);
  auto renamed = keyFor(other, 5005);
  renamed->setName("renamed.bin");
  f.supervisor.attachKeys({renamed});
  EXPECT_EQ(plain->sourceCount(), 1u);
  EXPECT_EQ(plain->state(), DownloadItem::State::kWaiting);
}

TEST(WorkerSupervisorTest, AFileWhoseContentIsNotItsHashIsDroppedAndFetchedFromAnotherSource) {
  SupervisorFixture f;
  int64_t now = 1000;
  f.supervisor.setClock([&] { return now; });
  auto keys = f.keyTable();
  auto events = eventLines().subscribe();
  const auto real = test::randomBytes(3 * 65536 + 5, 13);
  const auto other = test::randomBytes(real.size(), 14);
  const std::string hex = toHex(md5(real));
  std::atomic<int> liarCalls = 0, honestCalls = 0;
  test::ScriptedPeer liar(serving(other, md5(real), liarCalls));
  test::ScriptedPeer honest(serving(real, md5(real), honestCalls));
  auto item = std::make_shared<DownloadItem>(md5(real), real.size(), "twice.bin");
  f.supervisor.addDownload(item);
  f.supervisor.attachKeys({keyFor(real, liar.port())});

  ASSERT_TRUE(f.superviseUntil(
      [&] { return item->checkFailures() == 1 && f.environment.decoderTable().count() == 0; }));
  auto liarSource = item->findSource(SourceNode{kLoopback, liar.port()});
  EXPECT_TRUE(liarSource->isIdle());
  EXPECT_EQ(liarSource->retryAt(), now + BackOff::kFirstSeconds);
  EXPECT_EQ(item->state(), DownloadItem::State::kFailed);
  EXPECT_FALSE(item->finished());
  EXPECT_EQ(item->presentBlocks(), 0u);
  const CacheHeader dropped = f.index().find(md5(real), real.size());
  EXPECT_EQ(dropped.completed, 0);
  EXPECT_EQ(dropped.bitmap.count(4), 0u);
  EXPECT_TRUE(fs::is_empty(f.dir / "down"));
  EXPECT_TRUE(keys->searchHash(md5(real), 10).empty()) << "never a key of this node";
  EXPECT_EQ(f.words(kAddSearchWordMail), (std::vector<std::string>{"%" + hex, "%" + hex}))
      << "other holders are looked for again";
  const std::vector<std::string> told =
      linesWith(*events, "download failed its check: twice.bin (" + hex + "): ");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("127.0.0.1:" + std::to_string(liar.port()) + " rests 30 s"),
            std::string::npos)
      << told[0];

  // Another holder becomes known; the liar rests and is not asked again.
  f.supervisor.attachKeys({keyFor(real, honest.port())});
  ASSERT_TRUE(f.superviseUntil([&] {
    return fs::exists(f.download("twice.bin")) && f.environment.decoderTable().count() == 0;
  }));
  EXPECT_EQ(test::readFile(f.download("twice.bin")), real);
  EXPECT_EQ(liarCalls, 1);
  EXPECT_EQ(honestCalls, 1);
  EXPECT_TRUE(f.index().find(md5(real), real.size()).isCompleted());
  EXPECT_EQ(item->state(), DownloadItem::State::kComplete);
  // Checked, the file is a key of this node at once.
  KeyList own = keys->searchHash(md5(real), 10);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]->key_port(), 4000);
}

TEST(WorkerSupervisorTest, AnEntryAlteredOnDiskIsDroppedWhenDecodedAndItsKeyGoes) {
  SupervisorFixture f;
  auto keys = f.keyTable();
  auto events = eventLines().subscribe();
  // A shared file whose block database was rewritten, each block's MD5 made to match.
  const auto real = test::randomBytes(2 * 65536, 15);
  const auto other = test::randomBytes(real.size(), 16);
  test::makeEntryUnder(f, md5(real), other, "shared.bin", {0, 1}, CacheHeader::kComplete);
  keys->addKeyArray({ownKey(f.index().find(md5(real), real.size()), *f.configuration)});
  ASSERT_EQ(keys->searchHash(md5(real), 10).size(), 1u);

  const std::string database = cacheFilePath(f.configuration->cacheFolder(), md5(real));
  f.supervisor.decodeNow(std::make_shared<DownloadItem>(md5(real), real.size(), "shared.bin"));
  ASSERT_TRUE(f.superviseUntil(
      [&] { return !fs::exists(database) && f.environment.decoderTable().count() == 0; }));
  EXPECT_TRUE(keys->searchHash(md5(real), 10).empty());
  EXPECT_FALSE(f.index().find(md5(real), real.size()).isCompleted());
  EXPECT_TRUE(fs::is_empty(f.dir / "down"));
  EXPECT_EQ(linesWith(*events, "cache entry failed its check: shared.bin (" + toHex(md5(real)) +
                                   "): the content did not match the hash")
                .size(),
            1u);
}

TEST(WorkerSupervisorTest, AfterAFailedCheckADownloadTakesOneSourceAtATimeTheOneThatServedIt) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    SupervisorFixture f;
    f.configuration->setDownloadLimit(4);
    // Sources that take the call but never answer keep their downloaders in the table.
    std::vector<std::unique_ptr<NyConnection>> silent;
    std::vector<SourceNode> nodes;
    for (int i = 0; i < 2; ++i) {
      silent.push_back(std::make_unique<NyConnection>());
      silent.back()->listen(0, 4);
      nodes.push_back(SourceNode{kLoopback, silent.back()->localAddress().port()});
    }
    // The source that served the attempt under way is the one that would come last.
    std::sort(nodes.begin(), nodes.end(),
              [](const SourceNode& a, const SourceNode& b) { return a.key() < b.key(); });
    const auto content = test::randomBytes(5 * 65536, 17);
    auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "five.bin");
    for (const SourceNode& node : nodes) item->addSource(node);
    if (failed) {
      item->failCheck();
      item->noteServed(nodes[1]);
    }
    f.supervisor.addDownload(item);
    for (int pass = 0; pass < 3; ++pass) f.supervisor.supervise();
    std::vector<std::shared_ptr<Downloader>> running = f.environment.downloaderTable().values();
    if (!failed) {
      // The blocks are shared out among the sources.
      ASSERT_EQ(running.size(), 2u);
      EXPECT_EQ(running[0]->downloadFile().blockCount + running[1]->downloadFile().blockCount, 5u);
    } else {
      ASSERT_EQ(running.size(), 1u);
      EXPECT_EQ(running[0]->source(), nodes[1]);
      EXPECT_EQ(running[0]->downloadFile().blockCount, 5u);
    }
  }
}

TEST(WorkerSupervisorTest, DownloadsStartOneAPassWithinTheLimitPlusUploads) {
  SupervisorFixture f;
  f.configuration->setDownloadLimit(2);
  // One upload running counts towards the limit.
  f.environment.uploaderTable().add(
      1,
      std::make_shared<Uploader>(f.environment, f.resource,
                                 std::make_shared<UploadFile>(1, std::vector<uint8_t>(16), 1, 0, 1),
                                 std::make_shared<Connection>()));
  // Sources that take the call but never answer keep their downloaders busy.
  std::vector<std::unique_ptr<NyConnection>> silent;
  for (int i = 0; i < 4; ++i) {
    auto listener = std::make_unique<NyConnection>();
    listener->listen(0, 4);
    auto content = test::randomBytes(65536, 10 + i);
    auto item =
        std::make_shared<DownloadItem>(md5(content), content.size(), "f" + std::to_string(i));
    item->addSource(SourceNode{kLoopback, listener->localAddress().port()});
    f.supervisor.addDownload(item);
    silent.push_back(std::move(listener));
  }
  std::vector<uint32_t> counts;
  for (int pass = 0; pass < 4; ++pass) {
    f.supervisor.supervise();
    counts.push_back(f.environment.downloaderTable().count());
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3, 3}));
}

TEST(WorkerSupervisorTest, ADownloadAddedByMailCallsAKnownSourceWithoutWaitingForTheTick) {
  SupervisorFixture f;
  // The control task's supervisor posts to the other tasks' boxes.
  for (uint32_t box = 0; box <= 20; ++box) f.resource->mails().registerBox(box);
  ControlTask control(f.environment, f.resource);
  // A source that takes the call but never answers keeps its downloader in the table.
  NyConnection listener;
  listener.listen(0, 4);
  auto content = test::randomBytes(65536, 3);
  auto item = std::make_shared<DownloadItem>(md5(content), content.size(), "at once.bin");
  item->addSource(SourceNode{kLoopback, listener.localAddress().port()});
  control.handle(Mail(kAddDownloadMail, item));
  EXPECT_EQ(f.environment.downloaderTable().count(), 1u);
  EXPECT_EQ(item->users(), 1);
}

// A link past its handshake whose far end is a raw peer.
struct RawLink {
  std::shared_ptr<Connection> link;
  std::unique_ptr<test::RawPeer> peer;
};
RawLink rawLink(uint16_t port) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  auto node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, port));
  auto connection = NyConnection::fromSocket(Socket(fds[0]), node->address());
  connection->setTimeout(5, 0);
  auto peer = std::make_unique<test::RawPeer>(fds[1]);
  std::thread shaking([&] { peer->handshake(); });
  connection->handshake();
  shaking.join();
  auto link = std::make_shared<Connection>();
  link->adopt(std::move(connection), std::move(node));
  return {std::move(link), std::move(peer)};
}

TEST(WorkerSupervisorTest, FileRequestsThatCannotBeServedLeaveTheirLinkToTheConnectionTask) {
  NyFileRequest wellFormed;
  wellFormed.setHash(std::vector<uint8_t>(16, 9));
  wellFormed.setBlockCount(1);
  const auto request = [](Bytes frame) { return std::make_shared<NyRawCommand>(std::move(frame)); };
  for (int limit : {0, 3}) {
    SCOPED_TRACE(limit);
    SupervisorFixture f;
    f.configuration->setUploadLimit(limit);
    // A request on a mesh link: that link is the connection task's, which may be reading it
    // this very moment; it is neither closed nor handed to an uploader from here.
    RawLink mesh = rawLink(7001);
    f.environment.connectionTableB().add(mesh.link->key(), mesh.link);
    mesh.link->setBusy();
    f.supervisor.fileRequest(
        ReceivedCommand(request(wellFormed.toBytes()), mesh.link->node(), mesh.link));
    EXPECT_TRUE(mesh.link->connection().isOpen());
    EXPECT_EQ(f.environment.connectionTableB().count(), 1u);
    EXPECT_EQ(f.environment.uploaderTable().count(), 0u);
    EXPECT_THROW(mesh.peer->receive(100), std::runtime_error) << "nothing is said on the link";
    f.environment.connectionTableB().clear();
  }
  // A malformed request on a transfer link: the command is dropped, and the link is polled again
  // instead of staying busy (and in the table) for ever.
  SupervisorFixture f;
  RawLink transfer = rawLink(7002);
  f.tableC->add(transfer.link->key(), transfer.link);
  transfer.link->setBusy();
  EXPECT_THROW(f.supervisor.fileRequest(ReceivedCommand(request({1, 0, 0, 0, 11}),
                                                        transfer.link->node(), transfer.link)),
               NyBadCommand);
  EXPECT_FALSE(transfer.link->isBusy());
  EXPECT_EQ(f.tableC->count(), 1u);
  EXPECT_EQ(f.environment.uploaderTable().count(), 0u);
}

// A node asks for the first block of the file on a transfer link it opened; the supervisor gets
// the request. Gives the codes the asker received until the link fell silent or closed.
struct Asked {
  std::vector<uint8_t> codes;
  std::shared_ptr<Connection> link;  // the supervisor's side
};
Asked askForABlock(SupervisorFixture& f, const std::vector<uint8_t>& hash, uint32_t size) {
  NyConnection listener;
  listener.setTimeout(20, 0);
  listener.listen(0, 4);
  Asked asked;
  std::thread requester([&] {
    Configuration configuration;
    Connection link;
    link.open(
        5, NyConnectionType::kTransferLink,
        std::make_shared<NodeDetails>(InternetAddress(kLoopback, listener.localAddress().port())),
        configuration);
    NyFileRequest request;
    request.setHash(hash);
    request.setFileSize(size);
    request.setBlockCount(1);
    link.connection().sendCommand(request);
    link.connection().setTimeout(3, 0);
    try {
      for (;;) asked.codes.push_back(link.connection().receiveCommand()->code());
    } catch (const std::exception&) {
    }
  });
  auto accepted = test::acceptCaller(listener);
  asked.link = std::make_shared<Connection>();
  NyConnectionType type;
  asked.link->answer(accepted.second, std::move(accepted.first), *f.configuration, type);
  f.tableC->add(asked.link->key(), asked.link);
  asked.link->connection().setTimeout(10, 0);
  auto raw = std::shared_ptr<NyRawCommand>(asked.link->connection().receiveCommand());
  asked.link->setBusy();
  f.supervisor.fileRequest(ReceivedCommand(raw, asked.link->node(), asked.link));
  requester.join();
  return asked;
}

TEST(WorkerSupervisorTest, FileRequestsPastTheUploadLimitAreRefusedAndTheLinkLeaves) {
  for (int running : {1, 0}) {
    SCOPED_TRACE(running);
    SupervisorFixture f;
    f.configuration->setUploadLimit(1);
    if (running == 1) {
      f.environment.uploaderTable().add(
          1, std::make_shared<Uploader>(
                 f.environment, f.resource,
                 std::make_shared<UploadFile>(1, std::vector<uint8_t>(16), 1, 0, 1),
                 std::make_shared<Connection>()));
    }
    const auto content = test::randomBytes(100, 9);
    test::makeEntry(f, content, "served.bin", {0}, true);
    Asked asked = askForABlock(f, md5(content), static_cast<uint32_t>(content.size()));
    if (running == 1) {
      EXPECT_EQ(asked.codes,
                (std::vector<uint8_t>{static_cast<uint8_t>(CommandCode::ConnectedLimitation)}));
      EXPECT_EQ(f.tableC->count(), 0u) << "a refused link must not stay in the table";
      EXPECT_EQ(f.environment.uploaderTable().count(), 1u);
    } else {
      EXPECT_EQ(f.environment.uploaderTable().count(), 1u) << "an upload started";
      f.environment.uploaderTable().values().front()->join();
      EXPECT_EQ(f.tableC->count(), 1u);
      EXPECT_FALSE(asked.link->isBusy());
    }
  }
}

TEST(WorkerSupervisorTest, OnlyAFileKnownWholeAndRightIsServed) {
  const auto content = test::randomBytes(3 * 65536, 12);
  struct Case {
    const char* what;
    std::vector<uint32_t> blocks;  // none: no entry at all
    uint8_t completed;
    bool served;
  };
  const Case cases[] = {
      {"no entry", {}, 0, false},
      {"download under way", {0, 1}, 0, false},
      {"every block in, not checked", {0, 1, 2}, CacheHeader::kUnchecked, false},
      {"complete", {0, 1, 2}, CacheHeader::kComplete, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisorFixture f;
    if (!c.blocks.empty()) test::makeEntry(f, content, "f.bin", c.blocks, c.completed);
    Asked asked = askForABlock(f, md5(content), static_cast<uint32_t>(content.size()));
    for (const auto& uploader : f.environment.uploaderTable().values()) uploader->join();
    if (c.served) {
      EXPECT_EQ(asked.codes,
                (std::vector<uint8_t>{static_cast<uint8_t>(CommandCode::FileResponse)}));
      EXPECT_EQ(f.tableC->count(), 1u);
    } else {
      // Not a block: the link is closed at once, so the asker need not wait for silence.
      EXPECT_EQ(asked.codes, (std::vector<uint8_t>{static_cast<uint8_t>(CommandCode::Close)}));
      EXPECT_EQ(f.tableC->count(), 0u);
      EXPECT_EQ(f.environment.uploaderTable().count(), 0u);
    }
  }
}

}  // namespace
}  // namespace mivel
