/*
 * Lets a front end take SIGINT, SIGTERM and SIGHUP by reading a descriptor: openSignalDescriptor
 * blocks them and opens a signalfd, takeSignal polls it without waiting and reads one record, and
 * signalName names the number it returns.
 */
#include "ui/Signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace mivel {

int openSignalDescriptor(bool nonBlocking) {
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  for (int ignored : {SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(ignored, SIG_IGN);
  return signalfd(-1, &taken, SFD_CLOEXEC | (nonBlocking ? SFD_NONBLOCK : 0));
}

std::optional<int> takeSignal(int signalFd) {
  if (signalFd < 0) return std::nullopt;
  pollfd fd{signalFd, POLLIN, 0};
  // A zero timeout keeps the check from waiting even when the descriptor was opened without
  // SFD_NONBLOCK.
  if (::poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) return std::nullopt;
  signalfd_siginfo info;
  const ssize_t got = ::read(signalFd, &info, sizeof info);
  // A failed read or end of file also counts as no signal.
  if (got <= 0) return std::nullopt;
  // A descriptor that is no signalfd (an eventfd, say) only says: stop.
  if (got != static_cast<ssize_t>(sizeof info)) return kStopRequest;
  return static_cast<int>(info.ssi_signo);
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case kStopRequest:
      return "a stop request";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace mivel
