#pragma once

#include "cache/CacheHeaderTable.h"
#include "search/KeyTable.h"
#include "values/Configuration.h"

namespace mivel {

// This node's own keys: one per complete cache entry, naming this node's address and port,
// carrying the configured trip, version 5 and a life of 1500 to 1799 ticks. An entry whose name
// has no wire form is left out with one line in the task log. A trip too long for a key throws
// WireFormatError.
KeyList completedKeys(CacheHeaderTable& table, const Configuration& configuration);

}  // namespace mivel
