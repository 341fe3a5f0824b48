/*
 * Turns the cache's completed entries into the keys this node announces for itself. Every key
 * starts as a copy of one prototype carrying the configured trip, own address, port and version.
 * It then takes the entry's hash, name, size, time and reference count, plus a randomised timer.
 * An entry whose hash or name is refused is logged and skipped instead of failing the whole list.
 */
#include "search/OwnKeys.h"

#include "platform/Hex.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace mivel {

namespace {

NyKeyInformation prototypeKey(const Configuration& configuration) {
  NyKeyInformation prototype;
  prototype.setTrip(configuration.extraText());
  prototype.setKey_address(configuration.ownAddress());
  prototype.setKey_port(configuration.listeningPort());
  prototype.setKey_version(5);
  return prototype;
}

// Returns nullptr only when setHash or setName throws. The casts below narrow size and mtime to 32
// bits and referred_count to 16.
std::shared_ptr<NyKeyInformation> keyOf(const NyKeyInformation& prototype,
                                        const CacheHeader& header) {
  auto key = std::make_shared<NyKeyInformation>(prototype);
  try {
    key->setHash(header.hash);
    key->setName(header.name);  // also sets mbs_length, the name's wire length
  } catch (const Exception& e) {
    taskLog("completedKeys: skipped " + toHex(header.hash) + ": " + describeException(e));
    return nullptr;
  }
  key->setSize(static_cast<uint32_t>(header.size));
  key->setMtime(static_cast<int32_t>(header.mtime));
  key->setRef_block(static_cast<uint16_t>(header.referred_count));
  // The timer is kOwnLife plus 0 to kOwnLifeSpread - 1, which spreads the expiry of keys made
  // together over different ticks.
  key->setTimer(static_cast<uint16_t>(NyKeyInformation::kOwnLife +
                                      randomNumber() % NyKeyInformation::kOwnLifeSpread));
  return key;
}

}  // namespace

// prototypeKey runs outside keyOf's try block, so its failure reaches the caller instead of
// skipping entries.
KeyList completedKeys(CacheHeaderTable& table, const Configuration& configuration) {
  // Checked once: a trip that does not fit would spoil every key alike.
  const NyKeyInformation prototype = prototypeKey(configuration);
  KeyList keys;
  for (const CacheHeader& header : table.completedHeaders()) {
    if (auto key = keyOf(prototype, header)) keys.push_back(std::move(key));
  }
  return keys;
}

std::shared_ptr<NyKeyInformation> ownKey(const CacheHeader& header,
                                         const Configuration& configuration) {
  // Blocks not known to make the file are never announced.
  if (!header.isCompleted()) return nullptr;
  return keyOf(prototypeKey(configuration), header);
}

}  // namespace mivel
