/*
 * Holds the process-wide protocol keys behind a mutex and hands out copies, so a later set does
 * not change keys a caller already took.
 */
#include "protocol/ProtocolKeyStore.h"

#include <mutex>

#include "platform/Exception.h"

namespace mivel {

namespace {

std::mutex keysMutex;
ProtocolKeys currentKeys;

}  // namespace

ProtocolKeys protocolKeys() {
  std::lock_guard lock(keysMutex);
  return currentKeys;
}

void setProtocolKeys(const ProtocolKeys& keys) {
  // Checked before locking, so a refused set leaves the current keys untouched.
  if (keys.nodeAddressKey.empty()) throw Exception("the node address key is empty");
  std::lock_guard lock(keysMutex);
  currentKeys = keys;
}

}  // namespace mivel
