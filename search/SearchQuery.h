#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/Object.h"

namespace mivel {

// Builds the statement of a key-table word search. A word never enters the SQL text: each adds
// "name LIKE ? ESCAPE '\'" (or NOT LIKE) and its escaped pattern to parameters(), which are
// bound from 1 on, followed by what the finishing text asks for.
class SearchQuery : public Object {
 public:
  SearchQuery() : SearchQuery("SELECT * FROM key_table WHERE ") {}

  void addWord(std::string_view word);
  void addNotWord(std::string_view word);
  // Ends in " LIMIT ?": bind the patterns, then the limit.
  virtual std::string limitSql() const { return sql_ + " LIMIT ?"; }
  // Ends in " ORDER BY size % ? LIMIT ?": bind the patterns, the divisor, then the limit.
  virtual std::string shuffledLimitSql() const { return sql_ + " ORDER BY size % ? LIMIT ?"; }
  void clearSql();

  const std::string& sql() const { return sql_; }
  const std::vector<std::string>& parameters() const { return parameters_; }

 protected:
  explicit SearchQuery(std::string start) : start_(start), sql_(std::move(start)) {}

 private:
  void addCondition(std::string_view condition, std::string_view word);

  std::string start_;
  std::string sql_;
  bool first_ = true;
  std::vector<std::string> parameters_;
};

// The matching count of the same words; both finishing texts end in " LIMIT ? ".
class CountQuery : public SearchQuery {
 public:
  CountQuery() : SearchQuery("SELECT count(*) FROM key_table WHERE ") {}
  std::string limitSql() const override { return sql() + " LIMIT ? "; }
  std::string shuffledLimitSql() const override { return sql() + " LIMIT ? "; }
};

}  // namespace mivel
