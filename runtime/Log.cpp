#include "runtime/Log.h"

#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "runtime/Task.h"

namespace mivel {
namespace logs {

namespace {
std::mutex directoryMutex;
std::filesystem::path logDirectory;
// One lock per file; both are leaves.
std::mutex taskLogMutex;
std::mutex deadLogMutex;

void append(std::mutex& fileMutex, const char* fileName, const std::string& line, bool trim) {
  std::filesystem::path path = directory() / fileName;
  std::lock_guard lock(fileMutex);
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) throw Exception(std::string("cannot open ") + path.string());
    out << line;
  }
  if (trim) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kTaskLogLimit) std::filesystem::remove(path, ec);
  }
}
}  // namespace

void setDirectory(const std::filesystem::path& dir) {
  std::lock_guard lock(directoryMutex);
  logDirectory = dir;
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
  append(taskLogMutex, kTaskLogName, formatLine(className, message), true);
}

void writeDeadLog(const std::string& className, const std::string& message) {
  append(deadLogMutex, kDeadLogName, formatLine(className, message), false);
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
