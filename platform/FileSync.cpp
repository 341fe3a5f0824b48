#include "platform/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileError.h"

namespace mivel {

namespace {

void syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (result != 0) throw FileError("cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

void syncFile(const std::string& path) {
  syncPath(path, O_RDONLY);
}

void syncParentFolder(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  syncPath(cut == std::string::npos ? "." : path.substr(0, cut + 1), O_RDONLY | O_DIRECTORY);
}

}  // namespace mivel
