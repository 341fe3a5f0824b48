/*
 * Builds the SQL of word searches: each word becomes a LIKE or NOT LIKE condition joined by AND,
 * and its escaped "%word%" pattern is kept, in order, as a bound parameter.
 */
#include "cache/LikePattern.h"

namespace mivel {

std::string containsPattern(std::string_view word) {
  std::string pattern = "%";
  for (char c : word) {
    // For "50%_off" the pattern is "%50\%\_off%".
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

void WordSearchSql::clearSql() {
  sql_ = start_;
  first_ = true;
  parameters_.clear();
}

void WordSearchSql::addCondition(std::string_view condition, std::string_view word) {
  if (!first_) sql_ += " AND ";
  first_ = false;
  sql_ += condition;
  parameters_.push_back(containsPattern(word));
}

namespace {
bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

// Runs of white space give no empty words, so "  a  b " gives "a" and "b".
std::vector<std::string_view> searchWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isWhiteSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace mivel
