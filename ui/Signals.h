#pragma once

#include <optional>
#include <string>

namespace mivel {

// The signals a front end takes through a descriptor rather than a handler: SIGINT and SIGTERM
// (stop) and SIGHUP (the headless node reads its settings again; the window stops). Blocks them
// in the calling thread, which must be the process's first before it makes any other (threads
// inherit the mask), and ignores SIGPIPE (a closed peer is an error code), SIGUSR1 and SIGUSR2.
// Returns the descriptor, or -1 with errno set.
int openSignalDescriptor(bool nonBlocking);

// Taken from a descriptor that is readable but holds no signal: a plain request to stop.
constexpr int kStopRequest = 0;

// One signal taken from the descriptor without waiting; nothing when none waits.
std::optional<int> takeSignal(int signalFd);

// "SIGTERM", "SIGINT", "SIGHUP", "a stop request"; "signal N" for others.
std::string signalName(int signal);

}  // namespace mivel
