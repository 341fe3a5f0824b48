/*
 * Stores links by node key under the table's lock and keeps the poller informed: add displaces a
 * different link at the same key through remove, then joins the table's watchers, posts "made" and
 * wakes them; remove takes a link out, posts "lost" and closes it quietly; entries copies the map
 * under the lock.
 */
#include "network/ConnectionTable.h"

#include "runtime/EventLines.h"

namespace mivel {

void ConnectionTable::add(const uint64_t& key, std::shared_ptr<Connection> connection) {
  auto guard = hold();
  auto it = map_.find(key);
  if (it != map_.end()) {
    // Re-adding the very same link changes nothing: no second "made" line, no wake.
    if (it->second == connection) return;
    remove(key);
  }
  connection->setWatchers(watchers_);
  tell(*connection, "made");
  map_.emplace(key, std::move(connection));
  watchers_->signal();
}

void ConnectionTable::tell(const Connection& connection, const char* what) {
  auto node = connection.node();
  if (eventName_.empty() || !node) return;
  postDetailEvent(eventName_ + " link to " + node->address().toString() + " " + what);
}

void ConnectionTable::remove(const uint64_t& key) {
  auto guard = hold();
  auto it = map_.find(key);
  if (it == map_.end()) return;
  // Moved out before the erase so the link outlives its map entry while it is reported and closed.
  std::shared_ptr<Connection> connection = std::move(it->second);
  map_.erase(it);
  tell(*connection, "lost");
  // A peer that is gone cannot be told.
  connection->closeQuietly();
}

bool ConnectionTable::linkedTo(uint16_t port, uint32_t address) {
  auto guard = hold();
  for (const auto& [key, connection] : map_) {
    auto node = connection->node();
    if (!node) continue;
    auto announced = node->announcedAddress();
    if (!announced || announced->port() != port) continue;
    if (node->address().address() == address || announced->address() == address) return true;
  }
  return false;
}

bool ConnectionTable::holds(const std::shared_ptr<Connection>& link) {
  return holds(link->key(), link);
}

bool ConnectionTable::holds(uint64_t key, const std::shared_ptr<Connection>& link) {
  auto guard = hold();
  auto it = map_.find(key);
  // Compared by pointer, so another link stored under the same key gives false.
  return it != map_.end() && it->second == link;
}

std::vector<std::pair<uint64_t, std::shared_ptr<Connection>>> ConnectionTable::entries() {
  auto guard = hold();
  return {map_.begin(), map_.end()};
}

}  // namespace mivel
