#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mivel {

// Reads one environment variable; null when it is not set.
using EnvironmentReader = std::function<const char*(const char* name)>;

// The folder a node runs in when none is named: the service manager's state folder
// ($STATE_DIRECTORY, its first path), else $XDG_DATA_HOME/mivel, else ~/.local/share/mivel.
// Relative paths in these variables are ignored, as the base directory rules say. Nothing when
// no rule applies (no HOME either).
std::optional<std::filesystem::path> defaultNodeFolder(const EnvironmentReader& environment);
std::optional<std::filesystem::path> defaultNodeFolder();

// Makes the folder when it is missing, makes it the working folder, where a node keeps its
// files, and makes sure a file can be made there (the node's lock file). Returns the one line to
// tell the user when it cannot ("cannot use folder X: Not a directory", "cannot write in folder
// X: Permission denied").
std::optional<std::string> enterNodeFolder(const std::string& folder);

// Whether a stop signal waits on a signal descriptor (-1: never); it is not taken.
bool stopSignalWaiting(int signalFd);

}  // namespace mivel
