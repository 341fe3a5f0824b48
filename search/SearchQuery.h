#pragma once

#include <string>

#include "cache/LikePattern.h"
#include "runtime/Object.h"

namespace mivel {

// Builds the statement of a key-table word search. A word never enters the SQL text: each adds
// "name LIKE ? ESCAPE '\'" (or NOT LIKE) and its escaped pattern to parameters(), which are
// bound from 1 on, followed by what the finishing text asks for.
class SearchQuery : public Object, public WordSearchSql {
 public:
  SearchQuery() : SearchQuery("SELECT * FROM key_table WHERE ") {}

  // Ends in " LIMIT ?": bind the patterns, then the limit.
  virtual std::string limitSql() const { return sql() + " LIMIT ?"; }
  // Ends in " ORDER BY size % ? LIMIT ?": bind the patterns, the divisor, then the limit.
  virtual std::string shuffledLimitSql() const { return sql() + " ORDER BY size % ? LIMIT ?"; }

 protected:
  explicit SearchQuery(std::string start) : WordSearchSql(std::move(start)) {}
};

// The matching count of the same words; both finishing texts end in " LIMIT ? ".
class CountQuery : public SearchQuery {
 public:
  CountQuery() : SearchQuery("SELECT count(*) FROM key_table WHERE ") {}
  std::string limitSql() const override { return sql() + " LIMIT ? "; }
  std::string shuffledLimitSql() const override { return sql() + " LIMIT ? "; }
};

}  // namespace mivel
