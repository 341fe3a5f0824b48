#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivel {

// Name conditions of the word searches. The word never enters the SQL text: it is bound to the
// "?" as a pattern in which "\", "%" and "_" are escaped, so every word matches literally.
inline constexpr std::string_view kNameLike = "name LIKE ? ESCAPE '\\'";
inline constexpr std::string_view kNameNotLike = "name NOT LIKE ? ESCAPE '\\'";

// "%word%" with the word's "\", "%" and "_" escaped by "\".
std::string containsPattern(std::string_view word);

// The statement of a word search: its start, then one name condition per word joined by AND.
// The patterns of the words are parameters(), bound from 1 on.
class WordSearchSql {
 public:
  explicit WordSearchSql(std::string start) : start_(start), sql_(std::move(start)) {}

  void addWord(std::string_view word) { addCondition(kNameLike, word); }
  void addNotWord(std::string_view word) { addCondition(kNameNotLike, word); }
  // Back to the start, with no word.
  void clearSql();

  const std::string& sql() const { return sql_; }
  const std::vector<std::string>& parameters() const { return parameters_; }

 private:
  void addCondition(std::string_view condition, std::string_view word);

  std::string start_;
  std::string sql_;
  bool first_ = true;
  std::vector<std::string> parameters_;
};

// The words of a search text: split at white space, empty ones dropped.
std::vector<std::string_view> searchWords(std::string_view text);

}  // namespace mivel
