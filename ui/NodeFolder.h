#pragma once

#include <optional>
#include <string>

namespace mivel {

// Makes the folder when it is missing and makes it the working folder, where a node keeps its
// files. Returns what to tell the user when it cannot ("cannot use folder X: Not a directory").
std::optional<std::string> enterNodeFolder(const std::string& folder);

// Whether a stop signal waits on a signal descriptor (-1: never); it is not taken.
bool stopSignalWaiting(int signalFd);

}  // namespace mivel
