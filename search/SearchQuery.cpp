/*
 * Appends LIKE or NOT LIKE conditions, joined by AND after the first, to the statement text, and
 * pushes one pattern per word built by containsPattern; clearSql goes back to the bare start.
 */
#include "search/SearchQuery.h"

#include "cache/LikePattern.h"

namespace mivel {

void SearchQuery::addCondition(std::string_view condition, std::string_view word) {
  if (!first_) sql_ += " AND ";
  first_ = false;
  sql_ += condition;
  parameters_.push_back(containsPattern(word));
}

void SearchQuery::addWord(std::string_view word) {
  addCondition(kNameLike, word);
}

void SearchQuery::addNotWord(std::string_view word) {
  addCondition(kNameNotLike, word);
}

void SearchQuery::clearSql() {
  sql_ = start_;
  first_ = true;
  parameters_.clear();
}

}  // namespace mivel
