#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Socket.h"

namespace mivel {

// Unix domain stream sockets, for programs of the same machine and user to talk to a node.

// A listening socket at the path, readable and writable by its owner only. A socket file left
// by a process that ended without removing it is replaced; one that still answers is not
// (SocketException with EADDRINUSE).
Socket listenLocal(const std::string& path, int backlog);
// A connection to the socket at the path; SocketException when nobody listens there.
Socket connectLocal(const std::string& path);
// The user id of the process at the other end of a connected local socket.
uid_t peerUserId(const Socket& socket);

}  // namespace mivel
