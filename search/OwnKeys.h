#pragma once

#include "cache/CacheHeaderTable.h"
#include "search/KeyTable.h"
#include "values/Configuration.h"

namespace mivel {

// This node's own keys: one per complete cache entry (encoded here, or downloaded and found to
// match its hash; never one whose whole file is still to be checked), naming this node's address
// and port, carrying the configured trip, version 5 and a life of 1500 to 1799 ticks. An entry
// whose name has no wire form is left out with one line in the task log. A trip too long for a
// key throws WireFormatError.
KeyList completedKeys(CacheHeaderTable& table, const Configuration& configuration);
// The same key for one complete entry; none for a name without wire form, or for an entry that
// is not complete.
std::shared_ptr<NyKeyInformation> ownKey(const CacheHeader& header,
                                         const Configuration& configuration);

}  // namespace mivel
