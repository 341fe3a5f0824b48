/*
 * Sorts a search answer's rows and serializes at most the row limit of them, with the count first.
 */
#include "ui/UIRSearch.h"

#include <algorithm>

namespace mivel {

void UIRSearch::sortBy(uint32_t column, bool descending) {
  for (const auto& row : rows_) {
    row->setSortColumn(column);
    if (descending) {
      row->sortDescending();
    } else {
      row->sortAscending();
    }
  }
  // Each row was given the column and direction above, so compare alone decides the order;
  // stable_sort keeps equal rows in their prior order.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
}

Bytes UIRSearch::buildPayload() const {
  const size_t count = std::min<size_t>(rowLimit_, rows_.size());
  Bytes out;
  appendU32be(out, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    appendBytes(out, rows_[i]->toBytes());
  }
  return out;
}

}  // namespace mivel
