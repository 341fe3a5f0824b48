#include "cache/SQLite.h"

namespace mivel {

namespace {

// Throws for a failed call: the connection's own code and text when it has recorded one, else
// the text of the call's result (a closed connection, a statement already finalized).
[[noreturn]] void throwFor(sqlite3* db, int result) {
  int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_OK;
  std::string message;
  if (code == SQLITE_OK) {
    code = result != SQLITE_OK ? result : SQLITE_ERROR;
    message = sqlite3_errstr(code);
  } else {
    message = sqlite3_errmsg(db);
  }
  if (code == SQLITE_BUSY) throw SQLiteBusyException(message, code);
  throw SQLiteException(message, code);
}

}  // namespace

SQLite::SQLite(const std::string& fileName, int32_t cacheSize, const std::string& synchronous,
               const std::string& tempStore) {
  open(fileName, cacheSize, synchronous, tempStore);
}

std::unique_ptr<SQLite> openStandardDatabase(const std::string& fileName) {
  return std::make_unique<SQLite>(fileName, kStandardCacheSize, "OFF", "MEMORY");
}

void SQLite::raiseError() {
  throwFor(handle_, SQLITE_MISUSE);
}

void SQLite::finalizeCached() {
  // A statement still lent out keeps its object but loses its handle: it cannot outlive the
  // connection it belongs to.
  for (auto& [text, statement] : cache_) statement->dispose();
  cache_.clear();
}

void SQLite::dispose() {
  finalizeCached();
  if (handle_ != nullptr) {
    sqlite3_close(handle_);
    handle_ = nullptr;
  }
}

void SQLite::open(const std::string& fileName, int32_t cacheSize, const std::string& synchronous,
                  const std::string& tempStore) {
  dispose();
  std::string pragmas = "PRAGMA cache_size = " + std::to_string(cacheSize) +
                        ";PRAGMA synchronous = " + synchronous +
                        ";PRAGMA temp_store = " + tempStore + ";";
  int result = sqlite3_open(fileName.c_str(), &handle_);
  if (result != SQLITE_OK) {
    // A failed open still hands out a handle that only holds the error; take the error, then
    // release the handle so that a constructor that throws leaks nothing.
    try {
      throwFor(handle_, result);
    } catch (...) {
      dispose();
      throw;
    }
  }
  // The pragmas are the first to read the file: one that is no database fails here, and a
  // constructor that throws would otherwise leave the handle open.
  try {
    exec(pragmas);
  } catch (...) {
    dispose();
    throw;
  }
}

void SQLite::close() {
  finalizeCached();
  if (handle_ == nullptr) return;
  if (sqlite3_close(handle_) != SQLITE_OK) raiseError();
  handle_ = nullptr;
}

void SQLite::exec(std::string_view sql) {
  exec(sql, nullptr, nullptr);
}

void SQLite::exec(std::string_view sql, Callback callback, void* argument) {
  if (handle_ == nullptr) throwFor(nullptr, SQLITE_MISUSE);
  std::string text(sql);
  int result = sqlite3_exec(handle_, text.c_str(), callback, argument, nullptr);
  if (result != SQLITE_OK) throwFor(handle_, result);
}

std::unique_ptr<SQLiteStatement> SQLite::prepare(std::string_view sql) {
  if (handle_ == nullptr) throwFor(nullptr, SQLITE_MISUSE);
  sqlite3_stmt* statement = nullptr;
  int result =
      sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (result != SQLITE_OK) throwFor(handle_, result);
  return std::make_unique<SQLiteStatement>(*this, statement);
}

CachedStatement SQLite::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto statement = std::shared_ptr<SQLiteStatement>(prepare(sql));
    if (cache_.size() >= kMaxCachedStatements) {
      // Those lent out right now stay; the caller may be holding them.
      std::erase_if(cache_, [](const auto& entry) { return entry.second.use_count() == 1; });
    }
    it = cache_.emplace(std::string(sql), std::move(statement)).first;
  } else {
    it->second->clearBindings();
  }
  return CachedStatement(it->second);
}

void SQLiteStatement::dispose() {
  if (handle_ != nullptr) {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
  }
}

sqlite3_stmt* SQLiteStatement::live() {
  // An empty SQL text prepares to no statement at all; finalize leaves none either.
  if (handle_ == nullptr) throwFor(nullptr, SQLITE_MISUSE);
  return handle_;
}

void SQLiteStatement::check(int result) {
  if (result != SQLITE_OK) throwFor(owner_.handle(), result);
}

void SQLiteStatement::bindInt(int index, int32_t value) {
  check(sqlite3_bind_int(live(), index, value));
}

void SQLiteStatement::bindInt64(int index, int64_t value) {
  check(sqlite3_bind_int64(live(), index, value));
}

void SQLiteStatement::bindDouble(int index, double value) {
  check(sqlite3_bind_double(live(), index, value));
}

void SQLiteStatement::bindText(int index, std::string_view text) {
  // A null pointer would bind NULL instead of an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  check(sqlite3_bind_text64(live(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void SQLiteStatement::bindText16(int index, std::u16string_view text) {
  const char16_t* data = text.data() != nullptr ? text.data() : u"";
  check(sqlite3_bind_text16(live(), index, data, static_cast<int>(text.size() * 2),
                            SQLITE_TRANSIENT));
}

void SQLiteStatement::bindBlob(int index, std::span<const uint8_t> bytes) {
  // Likewise an empty blob must stay a blob, not become NULL.
  static const uint8_t kNothing = 0;
  const uint8_t* data = bytes.data() != nullptr ? bytes.data() : &kNothing;
  check(sqlite3_bind_blob64(live(), index, data, bytes.size(), SQLITE_TRANSIENT));
}

void SQLiteStatement::bindNull(int index) {
  check(sqlite3_bind_null(live(), index));
}

void SQLiteStatement::step() {
  int result = sqlite3_step(live());
  hasRow_ = result == SQLITE_ROW;
  if (result != SQLITE_ROW && result != SQLITE_DONE) throwFor(owner_.handle(), result);
}

void SQLiteStatement::reset() {
  int result = sqlite3_reset(live());
  if (result != SQLITE_OK) throwFor(owner_.handle(), result);
}

void SQLiteStatement::resetQuietly() {
  hasRow_ = false;
  if (handle_ != nullptr) sqlite3_reset(handle_);
}

void SQLiteStatement::clearBindings() {
  check(sqlite3_clear_bindings(live()));
}

int SQLiteStatement::dataCount() {
  return sqlite3_data_count(live());
}

int SQLiteStatement::columnCount() {
  return sqlite3_column_count(live());
}

void SQLiteStatement::finalize() {
  if (handle_ == nullptr) return;
  int result = sqlite3_finalize(handle_);
  handle_ = nullptr;
  if (result != SQLITE_OK) throwFor(owner_.handle(), result);
}

std::string SQLiteStatement::columnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  int length = sqlite3_column_bytes(handle_, column);
  if (text == nullptr || length <= 0) return {};
  return std::string(text, static_cast<size_t>(length));
}

std::span<const uint8_t> SQLiteStatement::columnBlobView(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(handle_, column));
  int length = sqlite3_column_bytes(handle_, column);
  if (data == nullptr || length <= 0) return {};
  return {data, static_cast<size_t>(length)};
}

std::vector<uint8_t> SQLiteStatement::columnBlob(int column) const {
  auto view = columnBlobView(column);
  return std::vector<uint8_t>(view.begin(), view.end());
}

}  // namespace mivel
