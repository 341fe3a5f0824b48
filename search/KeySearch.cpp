/*
 * Builds key-table searches from a keyword and sends each one to the KeyTable query for its mode.
 * Hash text of odd length or that cannot be decoded gives an empty result.
 */
#include "search/KeySearch.h"

#include "platform/Hex.h"

namespace mivel {

KeySearch keywordSearch(const std::string& keyword, uint32_t limit) {
  // "%abcd" becomes a hash search on "abcd". A lone "%" leaves empty words, which searchKeys
  // answers with nothing.
  if (!keyword.empty() && keyword.front() == '%')
    return KeySearch{keyword.substr(1), kHashSearch, limit};
  return KeySearch{keyword, kWordSearch, limit};
}

KeyList searchKeys(KeyTable& table, const KeySearch& search, WordOrder order) {
  if (search.words.empty()) return {};
  // The words may come from another node: a malformed hash is no match, not a failure.
  try {
    switch (search.mode) {
      case kWordSearch:
        return order == WordOrder::kRandomCut
                   ? table.searchWordsShuffled(search.words, search.limit)
                   : table.searchWords(search.words, search.limit);
      case kTripSearch:
        return table.searchTripForward(search.words, search.limit);
      case kHashSearch:
        if (search.words.size() % 2 != 0) return {};
        return table.searchHash(fromHex(search.words), search.limit);
      default:
        return {};
    }
  } catch (const HexDecodeError&) {
    return {};
  }
}

}  // namespace mivel
