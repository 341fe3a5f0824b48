#pragma once

#include <memory>

#include "gui/ListViewKeyItem.h"
#include "ui/UIFileInformation.h"

namespace mivel {

// The columns a file shows wherever it is listed: popularity ("人気度", blocks served per
// 64 KiB), type ("タイプ", the name's extension) and the key (" ", the hash).
void setFileColumns(ListViewKeyItem& row, int firstColumn, const UIFileInformation& file);
void setNameColumn(ListViewKeyItem& row, int column, const std::string& name);
void setSizeColumn(ListViewKeyItem& row, int column, uint64_t size);

// A search result row keyed by the hash: name, size, then the file columns; it keeps the file.
ListViewKeyItem makeFileRow(std::shared_ptr<UIFileInformation> file);

}  // namespace mivel
