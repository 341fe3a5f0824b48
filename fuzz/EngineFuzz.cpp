// The whole protocol against an engine in one process: its tables, the connection, control,
// query and key tasks (driven here one mail at a time instead of on their threads) and the
// uploaders they start. Two peers, one on a mesh link and one on a transfer link, send what the
// input says, wrapped in valid frames so that it reaches the handlers. After every input no link
// is left busy, nothing was written outside the node's folders, every frame the node sent reads
// back, every block it served checks out, and the tables hold what they should.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Commands.h"
#include "FuzzEngine.h"
#include "FuzzTarget.h"
#include "cache/BlockStore.h"
#include "cache/CacheEncoder.h"
#include "cache/CacheHeaderTable.h"
#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "cache/Uploader.h"
#include "control/ControlTask.h"
#include "runtime/WorkerTable.h"
#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/ConnectionTask.h"
#include "network/NodeDetails.h"
#include "network/NodeTable.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/Numbers.h"
#include "runtime/TaskResource.h"
#include "search/KeyTable.h"
#include "search/KeyTask.h"
#include "search/NyConditionalDiffusionRequest.h"
#include "search/NyQuery.h"
#include "search/QueryTask.h"
#include "support/RawPeer.h"
#include "support/TaskHarness.h"
#include "values/Configuration.h"
#include "values/Variant.h"

namespace fs = std::filesystem;
using namespace mivel;

namespace {

constexpr uint32_t kSelf = 0x7F000001;
constexpr uint16_t kSelfPort = 3129;
constexpr size_t kSharedSize = 150000;

// Every file below the folder, relative to it.
std::set<std::string> filesUnder(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), folder).string());
  }
  return files;
}

// The engine that lives as long as the process: its tables and one shared file.
struct Engine : fuzz::FuzzEngine {
  Engine() : FuzzEngine(kSelf, kSelfPort), content(fuzz::fileContent(kSharedSize)) {
    digest = md5(content);
    const std::string path = (fs::path(configuration->uploadFolder()) / "shared.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), content.size());
    test::runAsTask(resource, [&] {
      CacheEncoder encoder(environment, path, resource);
      encoder.start();
      encoder.join();
      return 0;
    });
    fs::remove(path);
    FUZZ_CHECK(environment.cacheHeaderTable().lookup(digest, kSharedSize).has_value());
    before = filesUnder(fuzz::scratchFolder());
  }

  Bytes content;
  Bytes digest;
  std::set<std::string> before;
};

struct Peer {
  std::shared_ptr<Connection> link;
  std::unique_ptr<test::RawPeer> raw;
  ConnectionTable* table = nullptr;
  bool gone = false;
};

// One input's run: the tasks, the two peers and the clock are made afresh.
class Run {
 public:
  Run(Engine& engine, fuzz::Input& input)
      : engine_(engine),
        input_(input),
        env_(engine.environment),
        connections_(env_, engine.resource),
        control_(env_, engine.resource),
        query_(env_, engine.resource),
        keys_(env_, engine.resource) {
    query_.setClock([this] { return now_; });
    mesh_ = makePeer(env_.connectionTableB(), 0x7F000002);
    transfer_ = makePeer(env_.connectionTableC(), 0x7F000003);
  }

  void play() {
    settle();
    for (int actions = 0; !input_.empty() && actions < 64; ++actions) {
      act();
      settle();
    }
    finishUploads();
  }

  void check() {
    for (ConnectionTable* table : {&env_.connectionTableB(), &env_.connectionTableC()}) {
      for (const auto& [key, link] : table->entries()) FUZZ_CHECK(!link->isBusy());
    }
    FUZZ_CHECK(env_.keyTable().length() <= static_cast<uint32_t>(engine_.configuration->keyLimit()));
    auto shared = env_.cacheHeaderTable().lookup(engine_.digest, kSharedSize);
    FUZZ_CHECK(shared.has_value());
    FUZZ_CHECK(shared->bitmap.count(blockCountOf(kSharedSize)) == blockCountOf(kSharedSize));
    // Folders and databases the node keeps; anything else new is a file it should not write.
    for (const std::string& file : filesUnder(fuzz::scratchFolder())) {
      if (engine_.before.count(file) != 0) continue;
      FUZZ_CHECK(file.rfind("cache/", 0) == 0 || file.rfind("down/", 0) == 0 ||
                 file == "task.log" || file == "dead.log" || file.rfind("keytable.db", 0) == 0);
    }
  }

  void end() {
    for (ConnectionTable* table : {&env_.connectionTableB(), &env_.connectionTableC()}) {
      for (const auto& [key, link] : table->entries()) table->remove(key);
    }
    env_.uploaderTable().clear();
    env_.keyTable().clear();
    engine_.resource->mails().reset();
  }

 private:
  Peer makePeer(ConnectionTable& table, uint32_t address) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    auto node = std::make_shared<NodeDetails>(InternetAddress(address, 4000));
    node->setSpeed(input_.byte() * 4u);
    node->setKeywords({asciiText(), asciiText(), ""});
    auto connection = NyConnection::fromSocket(Socket(fds[0]), node->address());
    connection->setTimeout(1, 0);
    Peer peer;
    peer.raw = std::make_unique<test::RawPeer>(fds[1]);
    peer.raw->sendOpening(NyProtocolHeader::ours());
    connection->handshake();
    peer.raw->readOpening();
    peer.link = std::make_shared<Connection>();
    peer.link->adopt(std::move(connection), node);
    peer.table = &table;
    table.add(node->key(), peer.link);
    return peer;
  }

  // Printable ASCII only, so that every text has a wire form.
  std::string asciiText() {
    std::string text = input_.text(input_.byte() % 24);
    for (char& c : text) c = static_cast<char>(' ' + static_cast<uint8_t>(c) % 95);
    return text;
  }

  void send(Peer& peer, const Bytes& frame) {
    if (peer.gone) return;
    try {
      peer.raw->sendRaw(frame);
    } catch (const std::runtime_error&) {
      peer.gone = true;
    }
  }

  NyKeyInformation key() {
    NyKeyInformation key;
    key.setName(asciiText());
    key.setTrip(asciiText().substr(0, 11));
    const uint8_t hash = input_.byte();
    key.setHash(hash == 0xFF ? engine_.digest : Bytes(16, hash % 8));
    key.setSize(hash == 0xFF ? kSharedSize : input_.u32());
    key.setKey_address(input_.flag() ? kSelf : 0x7F000002);
    key.setKey_port(input_.flag() ? kSelfPort : 4000);
    key.setTimer(input_.u16());
    return key;
  }

  void act() {
    const uint8_t action = input_.byte();
    Peer& peer = action & 1 ? transfer_ : mesh_;
    switch ((action >> 1) % 8) {
      case 0: {  // any payload under any code
        const uint8_t code = input_.byte();
        send(peer, fuzz::frameOf(code, input_.shortBytes()));
        break;
      }
      case 1: {  // a valid command of any class
        const auto& classes = fuzz::commandClasses();
        const auto samples = classes[input_.byte() % classes.size()].samples();
        send(peer, samples[input_.byte() % samples.size()]);
        break;
      }
      case 2: {
        NyQuery query;
        const uint8_t flags = input_.byte();
        query.setQr(flags & 1);
        query.setDiffusion(flags & 2);
        query.setDownstream(flags & 4);
        query.setQueryId(input_.u16());
        query.setKeyword((flags & 8 ? "%" : "") + asciiText());
        for (int n = input_.byte() % 8; n > 0; --n) {
          const bool self = input_.flag();
          query.addViaNode(self ? ViaNode(kSelf, kSelfPort) : ViaNode(input_.u32(), input_.u16()));
        }
        for (int n = input_.byte() % 40; n > 0; --n) query.addKey(key());
        send(peer, query.toBytes());
        break;
      }
      case 3: {
        NyFileRequest request;
        request.setTaskId(input_.u32());
        const uint8_t shape = input_.byte();
        request.setFirstBlock(shape & 1 ? input_.u32() : input_.byte() % 4);
        request.setBlockCount(shape & 2 ? input_.u32() : input_.byte() % 5);
        request.setHash(shape & 4 ? Bytes(16, input_.byte()) : engine_.digest);
        request.setFileSize(shape & 8 ? input_.u32() : kSharedSize);
        send(peer, request.toBytes());
        break;
      }
      case 4:
        send(peer, fuzz::frameOf(static_cast<uint8_t>(CommandCode::DiffusionRequest), {}));
        break;
      case 5: {
        NyConditionalDiffusionRequest request;
        request.setKeyword(asciiText());
        request.setQueryId(input_.u32());
        send(peer, request.toBytes());
        break;
      }
      case 6:  // time passes, and one of the query task's beats comes
        now_ += input_.byte();
        engine_.resource->mails().post(kQueryTaskNumber,
                                       Mail(kTimerTickMail, std::make_shared<VLong>(input_.byte() % 3)));
        break;
      default:  // the supervision tick
        engine_.resource->mails().post(kControlTaskNumber, Mail(kTimerTickMail));
        break;
    }
  }

  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Every frame the peer has been sent so far; each must read back as its class.
  void drain(Peer& peer) {
    while (!peer.gone && readable(peer.raw->fd())) {
      NyRawCommand frame;
      try {
        frame = peer.raw->receive(2000);
      } catch (const std::runtime_error&) {
        peer.gone = true;
        return;
      }
      const fuzz::CommandClass* kind = fuzz::commandClass(frame.code());
      FUZZ_CHECK(kind != nullptr);
      kind->reencode(frame);
      if (frame.code() == static_cast<uint8_t>(CommandCode::FileResponse)) {
        NyFileResponse block(frame);
        FUZZ_CHECK(verifyBlock(block.blockNo(), engine_.digest, block.blockHash(), block.data()));
      }
    }
  }

  // One mail of a box to the task that owns it; false when the box is empty.
  bool deliver(uint32_t box) {
    MailResource& mails = engine_.resource->mails();
    if (mails.length(box) == 0) return false;
    Mail mail = mails.receive(box);
    switch (box) {
      case kControlTaskNumber:
        control_.handle(mail);
        break;
      case kQueryTaskNumber:
        query_.handleMail(mail);
        break;
      case kKeyTaskNumber:
        keys_.handleMail(mail);
        break;
      case kConnectionTaskNumber:
        if (mail.kind() == kSendCommandMail) connections_.sendRequest(mail.body());
        break;
      default:  // the node, link and timer tasks, and replies: not part of this engine
        break;
    }
    return true;
  }

  // Polls the links and hands out mails until nothing moves.
  void settle() {
    for (int round = 0; round < 256; ++round) {
      // A poll of a quiet link waits out its turn; only links with something to read take one.
      if (due(mesh_)) connections_.pollTable(env_.connectionTableB(), false);
      if (due(transfer_)) connections_.pollTransferLinks();
      bool moved = false;
      for (uint32_t box = 0; box <= 20; ++box) {
        while (deliver(box)) moved = true;
      }
      drain(mesh_);
      drain(transfer_);
      if (!moved && !pending(mesh_) && !pending(transfer_)) return;
    }
  }

  // Whether the connection task has work on the peer's link: bytes to read, or a link gone to
  // take off its table.
  bool due(const Peer& peer) {
    if (!peer.table->holds(peer.link)) return false;
    return !peer.link->hasConnection() || pending(peer);
  }

  // Whether the node still has something of the peer's to read.
  bool pending(const Peer& peer) {
    if (!peer.link->hasConnection() || peer.link->isBusy()) return false;
    if (!peer.table->holds(peer.link)) return false;
    NyConnection& connection = peer.link->connection();
    return connection.queuedCount() > 0 || readable(connection.handle());
  }

  // Uploads run on their own threads; they must end, and the supervision tick takes them off.
  // A request that waited behind one on its link is read once the link is free, and may start
  // the next.
  void finishUploads() {
    // Generous: a run starved by other work on the machine is slow, not stuck. A real hang is
    // also caught by the fuzzer's own time-out.
    const int64_t deadline = monotonicMs() + 60000;
    for (;;) {
      bool running = false;
      for (const auto& uploader : env_.uploaderTable().values()) {
        running = running || uploader->state() != Thread::kEnded;
      }
      drain(transfer_);
      drain(mesh_);
      if (!running) {
        engine_.resource->mails().post(kControlTaskNumber, Mail(kTimerTickMail));
        settle();
        if (env_.uploaderTable().count() == 0) return;
        continue;
      }
      FUZZ_CHECK(monotonicMs() < deadline);
      sleepMs(1);
    }
  }

  Engine& engine_;
  fuzz::Input& input_;
  Environment& env_;
  ConnectionTask connections_;
  ControlTask control_;
  QueryTask query_;
  KeyTask keys_;
  int64_t now_ = 1000000;
  Peer mesh_;
  Peer transfer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine* engine = new Engine();
  fuzz::Input input(data, size);
  test::runAsTask(engine->resource, [&] {
    Run run(*engine, input);
    run.play();
    run.check();
    run.end();
    return 0;
  });
  return 0;
}
