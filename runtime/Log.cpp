#include "runtime/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Thread.h"
#include "runtime/EventLines.h"
#include "runtime/Task.h"

namespace mivel {
namespace logs {

namespace {
std::mutex directoryMutex;
std::filesystem::path logDirectory;

// One file with its lock (a leaf) and whether its writes fail now.
struct LogFile {
  explicit LogFile(const char* name) : name(name) {}
  const char* const name;
  std::mutex mutex;
  bool failing = false;  // guarded by mutex
};
LogFile taskLogFile{kTaskLogName};
LogFile deadLogFile{kDeadLogName};

// 0 when written, else the error. A file past the limit becomes NAME.1, replacing the one before,
// so that the lines of the start that filled it stay readable.
int append(const std::filesystem::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (error == 0) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kLogLimit) std::filesystem::rename(path, rotatedPath(path), ec);
  }
  return error;
}

// A log that cannot be written (out of descriptors, a full disk) must not cost its writer the
// step it was logging, least of all inside a handler of another failure: the line is lost, and
// the user is told once when the file begins failing and once when it works again.
void write(LogFile& file, const std::string& line) {
  const std::filesystem::path path = directory() / file.name;
  int error;
  bool changed;
  {
    std::lock_guard lock(file.mutex);
    error = append(path, line);
    changed = (error != 0) != file.failing;
    file.failing = error != 0;
  }
  if (!changed) return;
  // Posted without the file's lock: the event line is itself written to task.log.
  if (error != 0) {
    postEvent("cannot write " + path.string() + ": " + std::strerror(error) +
              " (its lines are lost until it can be written again)");
  } else {
    postEvent(path.string() + " is written again");
  }
}
}  // namespace

void setDirectory(const std::filesystem::path& dir) {
  std::lock_guard lock(directoryMutex);
  logDirectory = dir;
}

std::filesystem::path rotatedPath(const std::filesystem::path& path) {
  return std::filesystem::path(path).concat(".1");
}

std::filesystem::path directory() {
  std::lock_guard lock(directoryMutex);
  return logDirectory;
}

std::string formatLine(const std::string& className, const std::string& message) {
  std::string stamp = logTimestamp(static_cast<std::time_t>(nowSeconds()));
  std::string line = stamp + ":";
  if (className.size() < 30) line.append(30 - className.size(), ' ');
  line += className;
  line += ": ";
  line += message;
  line += "\n";
  return line;
}

void writeTaskLog(const std::string& className, const std::string& message) {
  write(taskLogFile, formatLine(className, message));
}

void writeDeadLog(const std::string& className, const std::string& message) {
  write(deadLogFile, formatLine(className, message));
}

}  // namespace logs

namespace {
std::string callerName() {
  if (auto* task = dynamic_cast<Task*>(Thread::current())) return task->className();
  return "main";
}
}  // namespace

void taskLog(const std::string& message) { logs::writeTaskLog(callerName(), message); }

void deadLog(const std::string& message) { logs::writeDeadLog(callerName(), message); }

}  // namespace mivel
