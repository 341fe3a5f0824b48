#pragma once

#include <cstdint>
#include <string>

#include "runtime/ArrayBox.h"
#include "search/KeyTable.h"

namespace mivel {

// The body of the mails that add and remove a search word (kinds 9 and 10): one text.
using SearchWordBox = ArrayBox<std::string>;

// How the words of a key-table search are read.
enum KeySearchMode : uint32_t {
  kHashSearch = 0,  // the words are an MD5 in hexadecimal
  kWordSearch = 1,  // names holding every word
  kTripSearch = 2,  // keys of that trip
};

// One key-table search: what the engine runs for other nodes, and what the front end shows.
struct KeySearch {
  std::string words;
  uint32_t mode = kHashSearch;
  uint32_t limit = 0;
};

// The search for a keyword: "%" and a hash in hexadecimal is a hash search, anything else a
// word search.
KeySearch keywordSearch(const std::string& keyword, uint32_t limit);

// How the keys of a word search come back.
enum class WordOrder {
  kRandomCut,  // ordered by size modulo a random divisor: each answer a different cut
  kTableOrder,
};

// Runs one search. Empty words, and a hash text that is no even run of hexadecimal digits,
// find nothing.
KeyList searchKeys(KeyTable& table, const KeySearch& search,
                   WordOrder order = WordOrder::kRandomCut);

}  // namespace mivel
