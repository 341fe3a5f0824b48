#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "network/NodeDetails.h"
#include "platform/WakeEvent.h"
#include "protocol/NyConnection.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyProtocolHeader.h"

namespace mivel {

class Configuration;
class LinkSetUp;
class NyCommand;

// One established link: the peer connection with the record of the node at its other end.
// It also opens a link, answers one, probes a caller's listening port, and closes a link with
// a closing command. Only the task working on a link touches it (under its table's lock, or
// before it is in a table).
class Connection {
 public:
  // The configured time-out, for open.
  static constexpr int32_t kConfiguredTimeout = -1;
  // The configured connection time-out in seconds (a negative setting counts as 0).
  static uint32_t configuredTimeout(const Configuration& configuration);
  // How long a whole set-up, or one frame once begun, may take with that time-out (0: no limit).
  static int64_t allowanceMs(uint32_t timeoutSeconds);

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Calls the node and negotiates a link of the given type; fills the node's record from the
  // peer's answer. Returns the peer's header (the caller checks its version). On failure the
  // link is closed and the exception passed on.
  NyProtocolHeader open(int32_t timeoutSeconds, uint8_t linkType, std::shared_ptr<NodeDetails> node,
                        const Configuration& configuration);
  // Whether a node listens at the address: a whole negotiation marked as a probe. Never throws
  // for the link's failures; the link is always closed.
  bool probe(const InternetAddress& address, const Configuration& configuration);
  // Answers a caller that `accept` handed over: reads its negotiation, then sends ours with its
  // link type. Returns the caller's record and hands back its connection type.
  std::shared_ptr<NodeDetails> answer(const NyProtocolHeader& header,
                                      std::unique_ptr<NyConnection> connection,
                                      const Configuration& configuration,
                                      NyConnectionType& connectionType);
  // The same for an answering set-up that is over: takes its connection.
  std::shared_ptr<NodeDetails> answered(LinkSetUp& setUp, const Configuration& configuration,
                                        NyConnectionType& connectionType);
  // Sends the command (NyClose when none) and closes the connection, even when sending fails;
  // that failure is passed on. The first close is the moment the link closed (a now of 0 means
  // the current time).
  void close(NyCommand* command = nullptr, int64_t now = 0);
  // The same, for callers to whom a farewell that cannot be sent makes no difference.
  void closeQuietly(NyCommand* command = nullptr, int64_t now = 0) noexcept;

  void setBusy() { busy_ = true; }
  // Hands the link back to its table's poller, which is woken to watch it again.
  void clearBusy() {
    busy_ = false;
    if (watchers_) watchers_->signal();
  }
  // Who is woken by clearBusy; set by the table the link enters, before anyone else uses it.
  void setWatchers(std::shared_ptr<WakeEvents> watchers) { watchers_ = std::move(watchers); }
  bool isBusy() const { return busy_; }
  bool hasConnection() const { return connection_ != nullptr; }
  NyConnection& connection() { return *connection_; }
  std::shared_ptr<NodeDetails> node() const { return node_; }
  int64_t openedAt() const { return opened_; }
  // When the link was first closed; 0 while it is open (or was never).
  int64_t closedAt() const { return closed_; }
  // Whole seconds since the link was opened (a now of 0 means the current time).
  uint32_t age(int64_t now = 0) const;
  uint64_t key() const { return node_ ? node_->key() : 0; }

  // A now of 0 means the current time.
  bool quietFor30(int64_t now = 0) const;
  bool quietFor20(int64_t now = 0) const;
  void stampFirst(int64_t now = 0);
  void stampSecond(int64_t now = 0);

  // For links built by hand (tests, tools): takes a connection that is already set up, opened
  // at the given time (0: now).
  void adopt(std::unique_ptr<NyConnection> connection, std::shared_ptr<NodeDetails> node,
             int64_t openedAt = 0);

 private:
  void markOpened(int64_t now = 0);

  std::unique_ptr<NyConnection> connection_;
  int64_t opened_ = 0;
  // Read by the link task after another task closed the link.
  std::atomic<int64_t> closed_ = 0;
  std::shared_ptr<NodeDetails> node_;
  std::atomic<bool> busy_ = false;
  std::shared_ptr<WakeEvents> watchers_;
  // When a diffusion request from this link was last answered, and when one was last sent.
  std::atomic<int64_t> firstStamp_ = 0;
  std::atomic<int64_t> secondStamp_ = 0;
};

}  // namespace mivel
