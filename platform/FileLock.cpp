/*
 * Takes an exclusive flock on a file when constructed and gives it up by closing the descriptor
 * when destroyed.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Interrupted.h"

namespace mivel {

namespace {

std::string contentOf(int fd) {
  char text[32];
  // pread reads from offset 0 without moving the file offset; it takes at most 31 bytes, and
  // trailing newlines and NULs are dropped.
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string content(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\0')) content.pop_back();
  return content;
}

}  // namespace

FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  if (retryInterrupted([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) != 0) {
    // Kept before close, which may change errno.
    const int error = errno;
    std::string holder = error == EWOULDBLOCK ? contentOf(fd_) : "";
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) throw FileLockHeld(path + " is locked by another process", holder);
    throw FileError("cannot lock " + path + ": " + std::strerror(error));
  }
  // Only for people who look: the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a longer id left by an earlier holder from showing through; a failed
  // write still leaves the lock taken.
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mivel
