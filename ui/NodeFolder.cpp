#include "ui/NodeFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ui/UserInterfaceTask.h"

namespace mivel {

namespace {

// A variable's value when it is an absolute path.
std::optional<std::filesystem::path> absolutePath(const char* value) {
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> defaultNodeFolder(const EnvironmentReader& environment) {
  if (const char* state = environment("STATE_DIRECTORY")) {
    // Several folders are separated by colons; the first is the node's.
    const std::string first(state, std::strcspn(state, ":"));
    if (auto path = absolutePath(first.c_str())) return path;
  }
  if (auto data = absolutePath(environment("XDG_DATA_HOME"))) return *data / "mivel";
  if (auto home = absolutePath(environment("HOME"))) return *home / ".local" / "share" / "mivel";
  return std::nullopt;
}

std::optional<std::filesystem::path> defaultNodeFolder() {
  return defaultNodeFolder([](const char* name) { return std::getenv(name); });
}

std::optional<std::string> enterNodeFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && ::chdir(folder.c_str()) != 0) ec.assign(errno, std::generic_category());
  if (ec) return "cannot use folder " + folder + ": " + ec.message();
  // The lock file is the first file the node makes; it is opened as the node opens it, so that
  // the file of a node running there is left as it is. Modes alone do not tell (root ignores
  // them; a read-only mount or /proc does not).
  const int fd = ::open(UserInterfaceTask::kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // /proc says "No such file or directory" of a file it does not let anyone make.
    const int error = errno;
    return "cannot write in folder " + folder + ": " +
           (error == ENOENT ? std::string("no file can be made there") : std::strerror(error));
  }
  ::close(fd);
  return std::nullopt;
}

bool stopSignalWaiting(int signalFd) {
  if (signalFd < 0) return false;
  pollfd fd{signalFd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace mivel
