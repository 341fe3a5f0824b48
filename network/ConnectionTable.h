#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/Connection.h"
#include "runtime/Locker.h"

namespace mivel {

// Established links by the peer's node key. The table owns its links: a link leaves it only
// through remove, which sends the peer a closing command and closes the socket.
class ConnectionTable : public Locker<uint64_t, std::shared_ptr<Connection>> {
 public:
  using Locker::Locker;

  // A key in use by another link closes that one first.
  void add(const uint64_t& key, std::shared_ptr<Connection> connection) override;
  // Closes the link with NyClose and forgets it, even when the farewell cannot be sent.
  void remove(const uint64_t& key) override;
  // Whether a link goes to a node with this IPv4 address (seen or announced) that announced
  // this port.
  bool linkedTo(uint16_t port, uint32_t address);
  // Whether this very link is the one stored under its node's key.
  bool holds(const std::shared_ptr<Connection>& link);
  // Whether this very link is the one stored under `key`: the key a node was called by, which
  // its record leaves when it announces another port.
  bool holds(uint64_t key, const std::shared_ptr<Connection>& link);
  // The links with their keys, in table order.
  std::vector<std::pair<uint64_t, std::shared_ptr<Connection>>> entries();
  void close() { clear(); }
  // Wakes the event whenever a link enters the table or is handed back by clearBusy, so that
  // a task waiting on the links' sockets starts watching it.
  void watch(std::shared_ptr<WakeEvent> event) { watchers_->add(std::move(event)); }
  // Names the table's links in event lines ("upstream link to 192.0.2.7:3129 made"); a table
  // without a name says nothing.
  void setEventName(std::string name) { eventName_ = std::move(name); }

 private:
  void tell(const Connection& connection, const char* what);

  std::shared_ptr<WakeEvents> watchers_ = std::make_shared<WakeEvents>();
  std::string eventName_;
};

}  // namespace mivel
