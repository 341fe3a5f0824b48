#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ui/UICommand.h"
#include "ui/UIFileInformation.h"

namespace mivel {

using FileRows = std::vector<std::shared_ptr<UIFileInformation>>;

// The answer to a search: its rows, of which at most the row limit travel.
class UIRSearch : public UIResponseCommand {
 public:
  void setRows(FileRows rows) { rows_ = std::move(rows); }
  const FileRows& rows() const { return rows_; }
  FileRows& rows() { return rows_; }
  // Sorts the rows by the column (UIFileInformation::Column); equal rows keep their order.
  void sortBy(uint32_t column, bool descending = false);
  void setRowLimit(uint32_t limit) { rowLimit_ = limit; }
  uint32_t rowLimit() const { return rowLimit_; }

 protected:
  // The smaller of the row limit and the row count, then that many rows in list order.
  Bytes buildPayload() const override;

 private:
  uint32_t rowLimit_ = UINT32_MAX;
  FileRows rows_;
};

}  // namespace mivel
