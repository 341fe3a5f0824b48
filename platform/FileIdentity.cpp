/*
 * Reads a file's identity with one stat call. Each time becomes a single nanosecond count, so 2 s
 * and 5 ns give 2000000005.
 */
#include "platform/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/FileError.h"

namespace mivel {

FileIdentity FileIdentity::of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw FileError("cannot look at " + path + ": " + std::strerror(errno));
  }
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace mivel
