#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/FileError.h"

namespace mivel {

// The largest state files the node reads: anything bigger is not one it wrote.
inline constexpr uint64_t kSettingsFileLimit = uint64_t{1} << 20;   // mivel.stt
inline constexpr uint64_t kTokenFileLimit = uint64_t{1} << 20;      // http.token
inline constexpr uint64_t kDownloadListLimit = uint64_t{64} << 20;  // download.stt
inline constexpr uint64_t kNodeListLimit = uint64_t{4} << 20;       // Noderef.txt

// A state file the node will not read: not a regular file (a named pipe, a device, a folder), or
// bigger than its limit. The message names the file and says why.
class StateFileRefused : public FileError {
 public:
  StateFileRefused(const std::string& path, const std::string& why)
      : FileError(path + " " + why), path_(path), why_(why) {}
  const std::string& path() const { return path_; }
  // "is a named pipe, not a regular file", "is 104857600 bytes, more than the 1048576 ..."
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
};

// The whole content of a state file, or nothing when there is none. The file is opened without
// blocking and looked at before a byte is read, so a named pipe cannot hang the caller and a link
// to an endless device is refused rather than read (StateFileRefused); a file that grows past
// the limit while it is read is refused too. Throws FileError when it cannot be opened or read.
std::optional<std::string> readStateFile(const std::string& path, uint64_t limit);

// The first of base, base.1, base.2, ... that names nothing (not even a dangling link).
std::string firstFreeName(const std::string& base);

// Moves a damaged state file out of the way, never deleting it, to the first free name of
// "<path>.bad" and returns that name. A link is moved itself, not what it points to. Throws
// FileError when it cannot be moved.
std::string setAsideFile(const std::string& path);

// Why a state file could not be read, as setAsideAndTell takes it: a refusal's own words, else
// "cannot be read (<what went wrong>)".
std::string whyUnreadable(const std::exception& e);

// Sets the file aside and says so for the user: "<path> <why>: set aside as <path>.bad", or
// why it could not be set aside.
std::string setAsideAndTell(const std::string& path, const std::string& why);

// A copy of the file under the first free name of "<path>.bad", for a file that stays in use
// (read in part) until the node writes it anew; returns that name. Throws FileError.
std::string copyAsideFile(const std::string& path);

}  // namespace mivel
