/*
 * Creates Unix domain stream sockets at file paths. localAddress checks and copies the path, and
 * listenLocal binds there, taking over a socket file that no process answers at. connectLocal and
 * peerUserId work on the connected ends. Failures throw SocketException with the system's text and
 * errno as the code.
 */
#include "platform/LocalSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Interrupted.h"
#include "platform/SocketException.h"

namespace mivel {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw SocketException(what + ": " + std::strerror(error), error);
}

sockaddr_un localAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must not be empty and must leave room for its terminating zero inside sun_path.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    fail("socket path " + path, ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Socket localSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  return Socket(fd);
}

// False on any failure, with errno left by connect; a connect cut short by a signal is started
// again.
bool connectTo(const Socket& socket, const sockaddr_un& address) {
  return retryInterrupted([&] {
           return ::connect(socket.handle(), reinterpret_cast<const sockaddr*>(&address),
                            sizeof address);
         }) == 0;
}

// Whether a process listens at the path; a connect refused means a socket file left behind.
bool answers(const sockaddr_un& address) {
  // The probe socket is a temporary, closed as soon as the answer is known.
  return connectTo(localSocket(), address);
}

}  // namespace

Socket listenLocal(const std::string& path, int backlog) {
  const sockaddr_un address = localAddress(path);
  Socket socket = localSocket();
  if (::bind(socket.handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Only an address in use is worth the recovery steps below; every other bind error is final.
    if (errno != EADDRINUSE) fail("bind " + path, errno);
    if (answers(address)) fail("bind " + path, EADDRINUSE);
    struct stat status{};
    // When lstat fails, the path is unlinked anyway and the second bind decides.
    if (::lstat(path.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode)) {
      fail("bind " + path, EEXIST);  // never remove what is not a socket
    }
    ::unlink(path.c_str());
    if (::bind(socket.handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fail("bind " + path, errno);
    }
  }
  // Connections are also checked for the user at the other end, so the moment before this
  // chmod is no opening.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.handle(), backlog) != 0) {
    // errno is saved before unlink can change it, so the error reported is the one from chmod or
    // listen.
    int error = errno;
    ::unlink(path.c_str());
    fail("listen " + path, error);
  }
  return socket;
}

Socket connectLocal(const std::string& path) {
  const sockaddr_un address = localAddress(path);
  Socket socket = localSocket();
  if (!connectTo(socket, address)) fail("connect " + path, errno);
  return socket;
}

uid_t peerUserId(const Socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED is how Linux gives the credentials of the peer process.
  if (::getsockopt(socket.handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    fail("getsockopt SO_PEERCRED", errno);
  }
  return credentials.uid;
}

}  // namespace mivel
