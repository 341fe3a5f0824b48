#include "search/OwnKeys.h"

#include "platform/Hex.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace mivel {

KeyList completedKeys(CacheHeaderTable& table, const Configuration& configuration) {
  // Checked once: a trip that does not fit would spoil every key alike.
  NyKeyInformation prototype;
  prototype.setTrip(configuration.extraText());
  prototype.setKey_address(configuration.ownAddress());
  prototype.setKey_port(configuration.listeningPort());
  prototype.setKey_version(5);

  KeyList keys;
  for (const CacheHeader& header : table.completedHeaders()) {
    auto key = std::make_shared<NyKeyInformation>(prototype);
    try {
      key->setHash(header.hash);
      key->setName(header.name);  // also sets mbs_length, the name's wire length
    } catch (const Exception& e) {
      taskLog("completedKeys: skipped " + toHex(header.hash) + ": " + describeException(e));
      continue;
    }
    key->setSize(static_cast<uint32_t>(header.size));
    key->setMtime(static_cast<int32_t>(header.mtime));
    key->setRef_block(static_cast<uint16_t>(header.referred_count));
    key->setTimer(static_cast<uint16_t>(1500 + randomNumber() % 300));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace mivel
