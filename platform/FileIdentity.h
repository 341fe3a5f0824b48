#pragma once

#include <cstdint>
#include <string>

namespace mivel {

// What tells a file apart from itself after a write: device, inode, size and the times of its
// last change, in nanoseconds. Any write to the file, or its replacement, gives a different one.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  // Throws FileError when the file cannot be looked at.
  static FileIdentity of(const std::string& path);
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace mivel
