/*
 * Keeps one list row's per-column text and typed sort keys, two per-column flag masks and a
 * tooltip, and supplies the ordering, equality and hash used to sort and compare rows. setColumn
 * stores a cell and before orders two keys. sameCells and digest both cover the flags, the tooltip
 * and every cell, so the comparison and the hash look at the same fields.
 */
#include "gui/ListViewKeyItem.h"

#include <QHashFunctions>

namespace mivel {

namespace {

// Only these five metatypes count as numbers; a variant of any other type is stored by its string
// form.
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

// Past the surrogates UTF-16 order parts from code point order: the units of a pair rank above
// every other unit.
uint32_t codePointRank(char16_t unit) {
  if (unit < 0xD800) return unit;
  // Units E000–FFFF move down 0x800 to D800–F7FF and surrogates move up 0x2000 to F800–FFFF. So
  // 0xE000 ranks 0xD800, while a lead unit 0xD800 ranks 0xF800, above every unit outside a pair.
  return unit < 0xE000 ? unit + 0x2000u : unit - 0x800u;
}

}  // namespace

bool ListViewKeyItem::before(const SortKey& left, const SortKey& right) {
  // Variant index 0 is double and 1 is QString, so any number sorts before any text.
  if (left.index() != right.index()) return left.index() < right.index();
  // The indices are equal here, so right holds a double too.
  if (const double* number = std::get_if<double>(&left)) return *number < std::get<double>(right);
  const QString& a = std::get<QString>(left);
  const QString& b = std::get<QString>(right);
  const qsizetype common = std::min(a.size(), b.size());
  for (qsizetype i = 0; i < common; ++i) {
    const char16_t x = a[i].unicode();
    const char16_t y = b[i].unicode();
    if (x != y) return codePointRank(x) < codePointRank(y);
  }
  return a.size() < b.size();
}

void ListViewKeyItem::setColumn(int column, const QString& text, const QVariant& sortKey) {
  // Growing the vector fills any skipped columns with default cells; an existing cell is
  // overwritten in place.
  if (cells_.size() <= static_cast<size_t>(column)) cells_.resize(column + 1);
  Cell& cell = cells_[column];
  cell.text = text;
  // Sizes stay exact as doubles up to 2^53 bytes.
  if (isNumber(sortKey)) {
    cell.sort = sortKey.toDouble();
  } else {
    cell.sort = sortKey.toString();
  }
}

void ListViewKeyItem::setColumn(int column, const QString& text) {
  if (cells_.size() <= static_cast<size_t>(column)) cells_.resize(column + 1);
  cells_[column].text = text;
  cells_[column].sort = text;
}

QString ListViewKeyItem::text(int column) const {
  return static_cast<size_t>(column) < cells_.size() ? cells_[column].text : QString();
}

const ListViewKeyItem::SortKey& ListViewKeyItem::sortKey(int column) const {
  // A reference is returned, so the fallback for a column past the end needs static storage.
  static const SortKey kNone{QString()};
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

uint64_t ListViewKeyItem::digest() const {
  size_t seed = qHashMulti(0, rightAligned_, red_, toolTip_, cells_.size());
  for (const Cell& cell : cells_) {
    seed = qHashMulti(seed, cell.text, cell.sort.index());
    seed = std::visit([seed](const auto& key) { return qHashMulti(seed, key); }, cell.sort);
  }
  return seed;
}

}  // namespace mivel
