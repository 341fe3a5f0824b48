#pragma once

#include <string>

namespace mivel {

// Flushes a file's data to the disk; throws FileError when it cannot.
void syncFile(const std::string& path);
// Flushes the entries of the folder that holds the path (a file made or renamed there).
void syncParentFolder(const std::string& path);

}  // namespace mivel
