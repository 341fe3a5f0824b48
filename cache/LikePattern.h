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

// The words of a search text: split at white space, empty ones dropped.
std::vector<std::string_view> searchWords(std::string_view text);

}  // namespace mivel
