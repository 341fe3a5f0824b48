/*
 * Reads small state files up to a size limit, and moves or copies a file that cannot be used to a
 * free ".bad" name. readStateFile reports a missing file as no content and refuses, with
 * StateFileRefused, a file that is not regular or is too big. It throws FileError when a system
 * call fails. whyUnreadable turns either kind of exception into the reason text that
 * setAsideAndTell reports.
 */
#include "platform/StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace mivel {

namespace {

// Closes the descriptor on every way out.
class Descriptor {
 public:
  // Takes the descriptor as given, -1 included, and the destructor then closes nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Names the kind of file found, for the reason text of StateFileRefused.
std::string notRegular(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISDIR(mode)  ? "a folder"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "something other";
  return std::string("is ") + kind + ", not a regular file";
}

std::string tooBig(uint64_t size, uint64_t limit) {
  return "is " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
         " bytes it may have";
}

}  // namespace

std::optional<std::string> readStateFile(const std::string& path, uint64_t limit) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // Only a missing file counts as no state; any other failure to open it is an error.
    if (errno == ENOENT) return std::nullopt;
    throw FileError("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  // fstat on the open descriptor checks the file actually opened, not whatever the path names
  // later.
  if (::fstat(fd.get(), &info) != 0) {
    throw FileError("cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw StateFileRefused(path, notRegular(info.st_mode));
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > limit) throw StateFileRefused(path, tooBig(size, limit));
  std::string content;
  // The buffer starts at the size fstat reported, and the loop below grows it if the file turns
  // out longer.
  content.resize(size);
  size_t filled = 0;
  for (;;) {
    // One byte more than the limit allows tells a file that grew meanwhile.
    if (filled == content.size()) {
      // Take a limit of 10. A 10-byte file fills the buffer, which grows to 11; read then returns
      // 0 and the content is kept. Had an eleventh byte been read, the next pass would find 11
      // over the limit and refuse the file.
      if (content.size() > limit) throw StateFileRefused(path, tooBig(content.size(), limit));
      // The buffer grows in 64 KiB steps, never beyond limit + 1.
      content.resize(std::min<uint64_t>(limit + 1, content.size() + 65536));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // The content is cut to what was read, so a file that shrank since fstat yields fewer bytes.
  content.resize(filled);
  return content;
}

// Returns base when that name is free, else base.1, base.2 and so on; symlink_status counts a
// dangling symbolic link as taken.
std::string firstFreeName(const std::string& base) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(base, ec))) return base;
  for (int n = 1;; ++n) {
    std::string name = base + "." + std::to_string(n);
    if (!fs::exists(fs::symlink_status(name, ec))) return name;
  }
}

std::string setAsideFile(const std::string& path) {
  const std::string aside = firstFreeName(path + ".bad");
  // The file is moved, not copied, so the path is free afterwards.
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    throw FileError("cannot move " + path + " to " + aside + ": " + std::strerror(errno));
  }
  return aside;
}

std::string whyUnreadable(const std::exception& e) {
  if (const auto* refused = dynamic_cast<const StateFileRefused*>(&e)) return refused->why();
  return "cannot be read (" + std::string(e.what()) + ")";
}

std::string setAsideAndTell(const std::string& path, const std::string& why) {
  // Never throws FileError: a failed move becomes part of the message, after the reason.
  try {
    return path + " " + why + ": set aside as " + setAsideFile(path);
  } catch (const FileError& e) {
    return path + " " + why + ", and " + e.what();
  }
}

std::string copyAsideFile(const std::string& path) {
  const std::string aside = firstFreeName(path + ".bad");
  std::error_code ec;
  // With copy_options::none the copy fails rather than overwrite a file at the chosen name, and
  // the original stays where it is.
  fs::copy_file(path, aside, fs::copy_options::none, ec);
  if (ec) throw FileError("cannot copy " + path + " to " + aside + ": " + ec.message());
  return aside;
}

}  // namespace mivel
