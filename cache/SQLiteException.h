#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"

namespace mivel {

// A failed SQLite call; the message is SQLite's own text for the connection.
class SQLiteException : public Exception {
 public:
  SQLiteException(std::string message, int32_t code) : Exception(std::move(message)), code_(code) {}
  virtual int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// The database is locked by another connection (SQLITE_BUSY).
class SQLiteBusyException : public SQLiteException {
 public:
  using SQLiteException::SQLiteException;
};

// Kept for callers that name it; the layer itself never raises it.
class SQLiteInternalException : public SQLiteException {
 public:
  using SQLiteException::SQLiteException;
};

}  // namespace mivel
