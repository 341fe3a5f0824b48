#pragma once

#include <sqlite3.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cache/SQLiteException.h"
#include "runtime/Object.h"

namespace mivel {

class SQLiteStatement;
class CachedStatement;

// The page cache size every table and block database of the engine is opened with.
inline constexpr int32_t kStandardCacheSize = 42000;

// One connection to one database file. Every open applies the page cache size, the synchronous
// mode and the temp store mode; every failing call throws SQLiteException.
class SQLite : public Object {
 public:
  using Callback = int (*)(void*, int, char**, char**);

  SQLite(const std::string& fileName, int32_t cacheSize, const std::string& synchronous,
         const std::string& tempStore);
  ~SQLite() override { dispose(); }
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  // Throws the connection's last error; never returns.
  [[noreturn]] virtual void raiseError();
  // Closes quietly; what destruction runs.
  virtual void dispose();
  virtual void open(const std::string& fileName, int32_t cacheSize, const std::string& synchronous,
                    const std::string& tempStore);
  virtual void close();
  virtual void begin() { exec("BEGIN"); }
  virtual void end() { exec("END"); }
  virtual void rollback() { exec("ROLLBACK"); }
  virtual void commit() { exec("COMMIT"); }
  virtual void exec(std::string_view sql);
  virtual void exec(std::string_view sql, Callback callback, void* argument);
  virtual std::unique_ptr<SQLiteStatement> prepare(std::string_view sql);
  // The statement of that text, prepared once per connection and reused: a table asked the same
  // thing many times a second pays for parsing and planning once. Handed out with its
  // parameters cleared; reset again when the lease ends. Finalized when the connection closes.
  // One lease of a text at a time: a second would share (and clear) the first one's statement.
  CachedStatement cached(std::string_view sql);

  sqlite3* handle() const { return handle_; }
  bool isOpen() const { return handle_ != nullptr; }

  // Statements kept at most; texts built from user input (word searches) must not grow the
  // cache without end.
  static constexpr size_t kMaxCachedStatements = 64;

 private:
  void finalizeCached();

  sqlite3* handle_ = nullptr;
  std::map<std::string, std::shared_ptr<SQLiteStatement>, std::less<>> cache_;
};

// A prepared statement; it finalizes itself quietly when destroyed.
class SQLiteStatement : public Object {
 public:
  SQLiteStatement(SQLite& owner, sqlite3_stmt* handle) : owner_(owner), handle_(handle) {}
  ~SQLiteStatement() override { dispose(); }
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  virtual void dispose();

  // Binds values[i] to parameter first + i. Accepted: integers (8 to 64 bits, signed or not),
  // floating point, UTF-8 text (std::string, std::string_view, const char*), UTF-16 text
  // (std::u16string, std::u16string_view), bytes (std::vector<uint8_t>, std::array<uint8_t, N>,
  // std::span<const uint8_t>) and nullptr for NULL. Anything else does not compile.
  template <class... Values>
  void bind(int first, const Values&... values) {
    int index = first;
    (bindOne(index++, values), ...);
  }

  virtual void step();
  virtual bool hasRow() const { return hasRow_; }
  virtual void reset();
  // Resets without raising the error of the last step (which that step already raised).
  void resetQuietly();
  void clearBindings();
  virtual int dataCount();
  virtual int columnCount();
  virtual void finalize();

  sqlite3_stmt* handle() const { return handle_; }

  // Column readers for the common shapes; texts and blobs are copied with their byte length.
  int32_t columnInt(int column) const { return sqlite3_column_int(handle_, column); }
  int64_t columnInt64(int column) const { return sqlite3_column_int64(handle_, column); }
  std::string columnText(int column) const;
  std::vector<uint8_t> columnBlob(int column) const;
  std::span<const uint8_t> columnBlobView(int column) const;

  void bindInt(int index, int32_t value);
  void bindInt64(int index, int64_t value);
  void bindDouble(int index, double value);
  void bindText(int index, std::string_view text);
  void bindText16(int index, std::u16string_view text);
  void bindBlob(int index, std::span<const uint8_t> bytes);
  void bindNull(int index);

 private:
  template <class>
  static constexpr bool kUnsupported = false;

  template <class T>
  void bindOne(int index, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char> ||
                  std::is_same_v<U, wchar_t> || std::is_same_v<U, char8_t> ||
                  std::is_same_v<U, char16_t> || std::is_same_v<U, char32_t>) {
      static_assert(kUnsupported<U>, "SQLiteStatement::bind: not a bindable type");
    } else if constexpr (std::is_integral_v<U> && sizeof(U) == 8) {
      bindInt64(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_integral_v<U> && sizeof(U) <= 4) {
      // Smaller types are sign- or zero-extended by the conversion; 32-bit unsigned keeps its bits.
      bindInt(index, static_cast<int32_t>(value));
    } else if constexpr (std::is_floating_point_v<U>) {
      bindDouble(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      bindNull(index);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      // A C string; a null one binds NULL rather than being read.
      if (value == nullptr) {
        bindNull(index);
      } else {
        bindText(index, std::string_view(value));
      }
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      bindText(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const U&, std::u16string_view>) {
      bindText16(index, std::u16string_view(value));
    } else if constexpr (std::is_convertible_v<const U&, std::span<const uint8_t>>) {
      bindBlob(index, std::span<const uint8_t>(value));
    } else {
      static_assert(kUnsupported<U>, "SQLiteStatement::bind: not a bindable type");
    }
  }

  // Checks a bind result, raising the connection's error when it failed.
  void check(int result);
  sqlite3_stmt* live();

  SQLite& owner_;
  sqlite3_stmt* handle_;
  bool hasRow_ = false;
};

// A statement lent from a connection's cache; reset when the lease ends, so that no read stays
// open between uses.
class CachedStatement {
 public:
  explicit CachedStatement(std::shared_ptr<SQLiteStatement> statement)
      : statement_(std::move(statement)) {}
  ~CachedStatement() {
    if (statement_) statement_->resetQuietly();
  }
  CachedStatement(CachedStatement&&) = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  SQLiteStatement* operator->() const { return statement_.get(); }
  SQLiteStatement& operator*() const { return *statement_; }

 private:
  std::shared_ptr<SQLiteStatement> statement_;
};

// Runs body between BEGIN and COMMIT. The commit runs also when body throws, keeping what ran
// before the failure; the caller then sees the body's exception, not the commit's.
template <class Body>
void inCommittedTransaction(SQLite& db, Body&& body) {
  db.begin();
  try {
    body();
  } catch (...) {
    try {
      db.commit();
    } catch (const SQLiteException&) {
    }
    throw;
  }
  db.commit();
}

// A connection with the engine's usual settings: cache size 42000, synchronous "OFF", temp store
// "MEMORY".
std::unique_ptr<SQLite> openStandardDatabase(const std::string& fileName);

}  // namespace mivel
