#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/ArrayBox.h"
#include "runtime/Mail.h"
#include "runtime/TaskBase.h"
#include "search/KeyTable.h"

namespace mivel {

// The body of a kind 6 mail: keys handed to the key task, which owns them from then on.
using KeyBox = ArrayBox<std::shared_ptr<NyKeyInformation>>;

// Keys a peer sent, with the IPv4 address (host order) of the link they came on. A plain
// KeyBox in a kind 6 mail counts as keys from an unknown peer (address 0).
class ReceivedKeyBox : public KeyBox {
 public:
  ReceivedKeyBox(KeyList keys, uint32_t source) : KeyBox(std::move(keys)), source_(source) {}
  uint32_t source() const { return source_; }

 private:
  uint32_t source_;
};

// Stores the keys (this node's own, or a peer's: see KeyTable::addKeyArray) and trims the table
// when it passed the key limit, all under the table's lock; the trim is reported to the log
// given. An empty list changes nothing and takes no lock.
void storeKeys(KeyTable& table, KeyList keys, int64_t limit,
               const std::function<void(const std::string&)>& log,
               int64_t source = KeyTable::kOwnSource);

// Owns the life cycle of the keys in the key table: ages them every 30 seconds, announces this
// node's own complete cache entries at start and every minute, stores the keys other tasks
// hand it, and keeps the table under the configured key limit.
class KeyTask : public TaskBase {
 public:
  // Registers the two timers (30 s: age, 60 s: own keys) with the timer task.
  KeyTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  // Empties the table and adds this node's own keys.
  void initialize() override;
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kKeyStartBit; }

  // Takes the next mail and handles it; kTerminate on a stop mail, else 0.
  int handleMail();
  int handleMail(const Mail& mail);
  void addOwnKeys();
  // Stores the keys and trims the table when it passed the key limit, all under the table's
  // lock. An empty list changes nothing and takes no lock.
  void addKeys(KeyList keys, int64_t source = KeyTable::kOwnSource);
};

}  // namespace mivel
