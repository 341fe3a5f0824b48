#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace mivel {

// The two log files: "task.log" (life-cycle lines and task messages) and "dead.log" (exceptions
// that ended a step). A file that passes 1,048,576 bytes is renamed to NAME.1 (one kept).
// Lines read "<local time>:<class name, right-aligned in 30>: <message>".
namespace logs {

inline constexpr const char* kTaskLogName = "task.log";
inline constexpr const char* kDeadLogName = "dead.log";
inline constexpr std::uintmax_t kLogLimit = 0x100000;

// Folder of both files; the working directory unless set.
void setDirectory(const std::filesystem::path& directory);
std::filesystem::path directory();
// Where a full log file goes: "task.log" → "task.log.1".
std::filesystem::path rotatedPath(const std::filesystem::path& path);

// Never throw: a line that cannot be written is lost, and an event line tells once that the file
// fails (with the reason) and once that it is written again.
void writeTaskLog(const std::string& className, const std::string& message);
void writeDeadLog(const std::string& className, const std::string& message);

// One formatted line without writing it.
std::string formatLine(const std::string& className, const std::string& message);

}  // namespace logs

// Log on behalf of whatever runs on the calling thread (its task's class name, or "main").
void taskLog(const std::string& message);
void deadLog(const std::string& message);

}  // namespace mivel
