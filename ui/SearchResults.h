#pragma once

#include <functional>

#include "search/KeyTable.h"
#include "ui/UIQSearch.h"
#include "ui/UIRSearch.h"

namespace mivel {

class Configuration;
class Environment;

// Whether a file (by hash) is already in the download list.
using DownloadingTest = std::function<bool(const NyKeyInformation::Hash&)>;

// The front end's search of the key table: every matching key (mode 1 words, 2 trip, 0 hash as
// 32 hexadecimal digits) becomes a row, except the keys of this node itself and, when a test is
// given, those of files already in the download list. A malformed hash finds nothing.
UIRSearch searchForFrontEnd(KeyTable& table, const UIQSearch& request,
                            const Configuration& configuration,
                            const DownloadingTest& downloading = nullptr);
// The same on a running engine: its key table, configuration and download list.
UIRSearch searchForFrontEnd(Environment& environment, const UIQSearch& request);

}  // namespace mivel
