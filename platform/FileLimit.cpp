#include "platform/FileLimit.h"

#include <sys/resource.h>

#include <limits>

namespace mivel {

namespace {

size_t asCount(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit > std::numeric_limits<size_t>::max()) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(limit);
}

}  // namespace

size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<size_t>::max();
  return asCount(limit.rlim_cur);
}

size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return openFileLimit();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is above what the kernel takes; the soft one then stays.
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return openFileLimit();
}

}  // namespace mivel
