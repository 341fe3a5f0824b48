#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace mivel {

// Root of ordinary failures: an operation could not be done, the caller decides what follows.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Root of conditions that unwind a whole task or worker (a stop request, a broken queue).
// Kept apart from Exception so that handlers of ordinary failures do not swallow them.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// "ClassName: message" for log lines; works for any exception, ours or the library's.
std::string describeException(const std::exception& e);

// Name of the class of an object without the project namespace, e.g. "NodeTask".
std::string unqualifiedTypeName(const std::type_info& type);

}  // namespace mivel
