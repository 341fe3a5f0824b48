#include "gui/ListViewKeyItem.h"

namespace mivel {

void ListViewKeyItem::setColumn(int column, const QString& text, QVariant sortKey) {
  setText(column, text);
  if (sortKeys_.size() <= static_cast<size_t>(column)) sortKeys_.resize(column + 1);
  sortKeys_[column] = std::move(sortKey);
}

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

bool ListViewKeyItem::operator<(const QTreeWidgetItem& other) const {
  const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
  const auto* row = dynamic_cast<const ListViewKeyItem*>(&other);
  if (row == nullptr || column < 0) return QTreeWidgetItem::operator<(other);
  const auto key = [column](const ListViewKeyItem& item) {
    return static_cast<size_t>(column) < item.sortKeys_.size() ? item.sortKeys_[column]
                                                                : QVariant();
  };
  const QVariant left = key(*this);
  const QVariant right = key(*row);
  if (isNumber(left) && isNumber(right)) {
    if (left.typeId() == QMetaType::Double || right.typeId() == QMetaType::Double) {
      return left.toDouble() < right.toDouble();
    }
    return left.toLongLong() < right.toLongLong();
  }
  return left.toByteArray() < right.toByteArray();
}

}  // namespace mivel
