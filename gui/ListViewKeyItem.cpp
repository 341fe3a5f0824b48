#include "gui/ListViewKeyItem.h"

namespace mivel {

namespace {

bool isNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
      return true;
    default:
      return false;
  }
}

}  // namespace

void ListViewKeyItem::setColumn(int column, const QString& text, const QVariant& sortKey) {
  if (cells_.size() <= static_cast<size_t>(column)) cells_.resize(column + 1);
  Cell& cell = cells_[column];
  cell.text = text;
  // Sizes stay exact as doubles up to 2^53 bytes.
  if (isNumber(sortKey)) {
    cell.sort = sortKey.toDouble();
  } else {
    cell.sort = sortKey.toByteArray();
  }
}

QString ListViewKeyItem::text(int column) const {
  return static_cast<size_t>(column) < cells_.size() ? cells_[column].text : QString();
}

const ListViewKeyItem::SortKey& ListViewKeyItem::sortKey(int column) const {
  static const SortKey kNone{QByteArray()};
  return static_cast<size_t>(column) < cells_.size() ? cells_[column].sort : kNone;
}

bool ListViewKeyItem::sameCell(const ListViewKeyItem& other, int column) const {
  return text(column) == other.text(column) && sortKey(column) == other.sortKey(column);
}

bool ListViewKeyItem::sameCells(const ListViewKeyItem& other) const {
  if (rightAligned_ != other.rightAligned_ || red_ != other.red_ || toolTip_ != other.toolTip_) {
    return false;
  }
  const int columns = std::max(columnCount(), other.columnCount());
  for (int column = 0; column < columns; ++column) {
    if (!sameCell(other, column)) return false;
  }
  return true;
}

}  // namespace mivel
