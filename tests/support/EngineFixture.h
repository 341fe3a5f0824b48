#pragma once

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "runtime/TaskResource.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/RawPeer.h"
#include "support/TaskHarness.h"
#include "support/TempDir.h"
#include "values/Configuration.h"

namespace mivel::test {

// The shared part of an engine without its tasks: mailboxes, flags, locks, a configuration on
// the loopback and the node and link tables; logs and files go to a temporary folder.
class EngineFixture {
 public:
  EngineFixture() {
    for (uint32_t box = 0; box <= 20; ++box) resource->mails().registerBox(box);
    resource->mails().registerBox(0xFFFFFFFF);
    resource->events().create(1);
    resource->events().create(2);
    for (uint32_t lock = 0; lock < 12; ++lock) resource->locks().create(lock);
    configuration->setOwnAddress(kLoopback);
    configuration->setListeningPort(freePort());
    configuration->setNodeReferenceFile((dir / "Noderef.txt").string());
    configuration->setConnectionTimeout(2);
    // Built by hand: the engine's own build lives further up the stack.
    auto& locks = resource->locks();
    environment.setConfiguration(configuration);
    environment.setNodeTable(std::make_shared<NodeTable>(locks, 1));
    environment.setConnectionTables(
        std::make_shared<ConnectionTable>(locks, 2), std::make_shared<ConnectionTable>(locks, 3),
        std::make_shared<ConnectionTable>(locks, 4), std::make_shared<ConnectionTable>(locks, 5));
    logs::setDirectory(dir.path());
  }
  ~EngineFixture() {
    tableA().close();
    tableB().close();
    tableC().close();
    environment.connectionTableD().close();
    nodes().close();
    logs::setDirectory({});
  }

  NodeTable& nodes() { return environment.nodeTable(); }
  ConnectionTable& tableA() { return environment.connectionTableA(); }
  ConnectionTable& tableB() { return environment.connectionTableB(); }
  ConnectionTable& tableC() { return environment.connectionTableC(); }

  // A link whose far end is a raw peer, both past the handshake. The link's node is the one
  // given (else one at the loopback and a made-up port); the socket's far end is `remote`
  // (else the node's address).
  struct PeerLink {
    std::shared_ptr<Connection> link;
    std::unique_ptr<RawPeer> peer;
  };
  PeerLink peerLink(std::shared_ptr<NodeDetails> node = nullptr, int64_t openedAt = 0,
                    std::optional<InternetAddress> remote = std::nullopt) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    if (!node) node = std::make_shared<NodeDetails>(InternetAddress(kLoopback, nextPort_++));
    auto connection = NyConnection::fromSocket(Socket(fds[0]), remote.value_or(node->address()));
    connection->setTimeout(5, 0);
    auto peer = std::make_unique<RawPeer>(fds[1]);
    std::thread shaking([&] { peer->handshake(); });
    connection->handshake();
    shaking.join();
    auto link = std::make_shared<Connection>();
    link->adopt(std::move(connection), std::move(node), openedAt);
    return {std::move(link), std::move(peer)};
  }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The oldest mail of a box (which must hold one).
  Mail take(uint32_t box) {
    if (resource->mails().length(box) == 0) throw std::runtime_error("no mail in the box");
    Mail mail;
    runAsTask(resource, [&] {
      mail = resource->mails().receive(box);
      return 0;
    });
    return mail;
  }

  // Waits until the condition holds, at most `ms`.
  static bool eventually(const std::function<bool()>& condition, int ms = 5000) {
    return test::eventually(condition, std::chrono::milliseconds(ms));
  }

  TempDir dir;
  std::shared_ptr<TaskResource> resource = std::make_shared<TaskResource>();
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  Environment environment;

 private:
  uint16_t nextPort_ = 50001;
};

}  // namespace mivel::test
