#include "ui/NodeFolder.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace mivel {

std::optional<std::string> enterNodeFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && ::chdir(folder.c_str()) != 0) ec.assign(errno, std::generic_category());
  if (!ec) return std::nullopt;
  return "cannot use folder " + folder + ": " + ec.message();
}

bool stopSignalWaiting(int signalFd) {
  if (signalFd < 0) return false;
  pollfd fd{signalFd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace mivel
