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
  SearchQuery() : WordSearchSql("SELECT * FROM key_table WHERE ") {}

  // Ends in " LIMIT ?": bind the patterns, then the limit.
  virtual std::string limitSql() const { return sql() + " LIMIT ?"; }
  // Ends in " ORDER BY size % ? LIMIT ?": bind the patterns, the divisor, then the limit.
  virtual std::string shuffledLimitSql() const { return sql() + " ORDER BY size % ? LIMIT ?"; }
};

}  // namespace mivel
