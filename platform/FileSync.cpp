/*
 * Flushes files and folders to disk, and replaces a file by writing a temporary file beside it and
 * renaming it over the target.
 */
#include "platform/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/FileError.h"

namespace mivel {

namespace {

void syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  int result = ::fsync(fd);
  // Kept before close, which may change errno.
  int error = errno;
  ::close(fd);
  if (result != 0) throw FileError("cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

void syncFile(const std::string& path) {
  syncPath(path, O_RDONLY);
}

void startWriteback(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A length of 0 covers up to the end of the file; SYNC_FILE_RANGE_WRITE starts writeback without
  // waiting, and failures are ignored.
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

void syncParentFolder(const std::string& path) {
  // For "/data/x" the folder is "/data/", for "/x" it is "/", and a bare name means the current
  // folder.
  const size_t cut = path.find_last_of('/');
  syncPath(cut == std::string::npos ? "." : path.substr(0, cut + 1), O_RDONLY | O_DIRECTORY);
}

void replaceFile(const std::string& path, const std::function<void(const std::string&)>& write) {
  // The temporary file sits beside the target ("list" is written to "list.tmp"), so the rename
  // stays within one folder. Any failure up to the rename removes the temporary file and rethrows.
  const std::string working = path + ".tmp";
  try {
    write(working);
    syncFile(working);
    if (std::rename(working.c_str(), path.c_str()) != 0) {
      throw FileError("cannot replace " + path + ": " + std::strerror(errno));
    }
  } catch (...) {
    std::remove(working.c_str());
    throw;
  }
  try {
    syncParentFolder(path);
  } catch (const FileError&) {
    // The new file is in place; only its durability across a crash is less certain.
  }
}

}  // namespace mivel
