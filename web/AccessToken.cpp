#include "web/AccessToken.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/FileError.h"
#include "platform/FileSync.h"
#include "platform/Hex.h"
#include "platform/StateFile.h"
#include "runtime/EventLines.h"

namespace mivel {

namespace {

constexpr size_t kTokenBytes = 32;

bool wellFormed(const std::string& token) {
  return token.size() == kTokenBytes * 2 &&
         token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string makeToken() {
  std::vector<uint8_t> bytes(kTokenBytes);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(std::string("no random bytes for the access token: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return toHex(bytes);
}

// The working file is private from the moment it exists, so the token is never readable by others.
void writeToken(const std::string& token, const std::string& fileName) {
  replaceFile(fileName, [&](const std::string& working) {
    ::unlink(working.c_str());
    int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw FileError("cannot write " + working + ": " + std::strerror(errno));
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int error = errno;
    ::close(fd);
    if (!written) throw FileError("cannot write " + working + ": " + std::strerror(error));
  });
}

}  // namespace

std::string loadOrMakeAccessToken(const std::string& fileName) {
  std::optional<std::string> text;
  std::string damage;
  try {
    text = readStateFile(fileName, kTokenFileLimit);
  } catch (const FileError& e) {
    damage = whyUnreadable(e);
  }
  if (text) {
    std::istringstream words(*text);
    std::string token;
    words >> token;
    if (wellFormed(token)) {
      // A file that others may read (copied by hand, an old umask) is no secret any more to them.
      struct stat info {};
      if (::stat(fileName.c_str(), &info) == 0 && (info.st_mode & 077) != 0 &&
          ::chmod(fileName.c_str(), 0600) != 0) {
        throw FileError("cannot make " + fileName + " private: " + std::strerror(errno));
      }
      return token;
    }
    if (!text->empty()) damage = "holds no access token";
  }
  // The old file goes aside rather than under the new token: it may be something else's.
  if (!damage.empty()) postEvent(setAsideAndTell(fileName, damage) + "; a new token is made");
  std::string token = makeToken();
  writeToken(token, fileName);
  return token;
}

bool sameToken(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return difference == 0;
}

}  // namespace mivel
