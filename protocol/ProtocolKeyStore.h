#pragma once

#include "values/ProtocolKeys.h"

namespace mivel {

// The fixed keys the codecs use, process-wide. They start as the defaults; the engine applies
// the configuration's values once at start-up.
ProtocolKeys protocolKeys();
// An empty node-address key throws Exception (its first byte carries each address's checksum).
void setProtocolKeys(const ProtocolKeys& keys);

}  // namespace mivel
