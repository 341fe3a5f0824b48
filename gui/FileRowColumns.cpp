/*
 * Fills the columns that every file row shares: name text, size as text with a 64-bit sort value
 * and right-aligned, then popularity, type and hash from a UIFileInformation. makeFileRow places
 * them in columns 0 to 4 of a search result row.
 */
#include "gui/FileRowColumns.h"

#include "platform/Hex.h"
#include "ui/TextFormat.h"

namespace mivel {

void setNameColumn(ListViewKeyItem& row, int column, const std::string& name) {
  row.setColumn(column, QString::fromStdString(name));
}

void setSizeColumn(ListViewKeyItem& row, int column, uint64_t size) {
  row.setColumn(column, QString::fromStdString(sizeText(size)),
                QVariant::fromValue<qulonglong>(size));
  row.setRightAligned(column);
}

void setFileColumns(ListViewKeyItem& row, int firstColumn, const UIFileInformation& file) {
  // Popularity sorts by its number, not by its separated text.
  const uint32_t rate = file.blockRate();
  row.setColumn(firstColumn, QString::fromStdString(numberWithSeparators(rate)),
                QVariant::fromValue<qulonglong>(rate));
  row.setRightAligned(firstColumn);
  const std::string extension = file.extension();
  row.setColumn(firstColumn + 1, QString::fromStdString(extension));
  row.setColumn(firstColumn + 2, QString::fromStdString(toHex(file.hash())));
}

ListViewKeyItem makeFileRow(std::shared_ptr<UIFileInformation> file) {
  constexpr int kFirstFileColumn = 2;
  ListViewKeyItem row({}, file);
  setNameColumn(row, 0, file->name());
  setSizeColumn(row, 1, file->size());
  setFileColumns(row, kFirstFileColumn, *file);
  // The key shares the hash column's text.
  row.setKey(row.text(kFirstFileColumn + 2));
  return row;
}

}  // namespace mivel
