#pragma once

#include <string>

#include "platform/FileError.h"

namespace mivel {

// Another holder, in this process or another, has the lock.
class FileLockHeld : public FileError {
 public:
  FileLockHeld(std::string message, std::string holder)
      : FileError(std::move(message)), holder_(std::move(holder)) {}
  // What the holder wrote into the file (its process id), possibly empty.
  const std::string& holder() const { return holder_; }

 private:
  std::string holder_;
};

// An exclusive lock on a file, held from construction until destruction or the end of the
// process (the system drops it then, however the process ends, so a crash leaves no stale lock).
class FileLock {
 public:
  // Takes the lock at once or not at all, making the file when missing, and writes this process's
  // id into it. Throws FileLockHeld when another holds it, FileError when it cannot be made.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace mivel
