#pragma once

#include <QString>
#include <string>

namespace mivel {

// The file a node list is fetched from: a path as typed, or a "file:" URI. Other schemes are
// refused (Exception): the window never waits on the network for it.
std::string nodeListPath(const QString& text);

}  // namespace mivel
