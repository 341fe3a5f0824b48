#pragma once

#include <functional>
#include <string>

namespace mivel {

// Flushes a file's data to the disk; throws FileError when it cannot.
void syncFile(const std::string& path);
// Starts writing the file's changed pages to the disk without waiting for them, so that a later
// syncFile finds little left to wait for. Best effort: a failure is not reported.
void startWriteback(const std::string& path);
// Flushes the entries of the folder that holds the path (a file made or renamed there).
void syncParentFolder(const std::string& path);

// Replaces the file as a whole: write fills a working file beside it ("<path>.tmp"), which is
// flushed and renamed over the file, so that a write cut short (a full disk, a crash, a kill)
// leaves the previous file as it was. What write throws, or a failed flush or rename
// (FileError), leaves the file untouched and removes the working file.
void replaceFile(const std::string& path, const std::function<void(const std::string&)>& write);

}  // namespace mivel
