#pragma once

#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/Object.h"

namespace mivel {

// A list row: the key that names it across refreshes (a hash, an address), each column's text
// and typed sort key, and the object the menus act on. Rows are plain values: a page builds them
// on a worker thread and the list's model takes them.
class ListViewKeyItem {
 public:
  // Numbers sort by value, before any text; text by its code points, the order of its UTF-8
  // bytes (shorter first on a common prefix). A text column sorts by its shown text, shared.
  using SortKey = std::variant<double, QString>;
  static bool before(const SortKey& left, const SortKey& right);

  ListViewKeyItem() = default;
  ListViewKeyItem(QString key, std::shared_ptr<Object> object)
      : key_(std::move(key)), object_(std::move(object)) {}

  const QString& key() const { return key_; }
  void setKey(QString key) { key_ = std::move(key); }
  const std::shared_ptr<Object>& object() const { return object_; }
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object_);
  }

  // The shown text and the sort key of a column: a number (of any width) sorts by value.
  void setColumn(int column, const QString& text, const QVariant& sortKey);
  void setColumn(int column, const QString& text);
  void setRightAligned(int column) { rightAligned_ |= bit(column); }
  void setRed(int column) { red_ |= bit(column); }
  void setToolTip(QString text) { toolTip_ = std::move(text); }

  int columnCount() const { return static_cast<int>(cells_.size()); }
  QString text(int column) const;
  // What the column sorts by; an empty text for a column not set.
  const SortKey& sortKey(int column) const;
  bool rightAligned(int column) const { return (rightAligned_ & bit(column)) != 0; }
  bool red(int column) const { return (red_ & bit(column)) != 0; }
  const QString& toolTip() const { return toolTip_; }

  // Whether the two rows show the same (the object is not compared: it is taken as it comes).
  bool sameCells(const ListViewKeyItem& other) const;
  bool sameCell(const ListViewKeyItem& other, int column) const;
  // A hash of what the row shows, to tell a changed row without the one it was at hand.
  uint64_t digest() const;

 private:
  static uint32_t bit(int column) { return column < 32 ? 1u << column : 0; }
  struct Cell {
    QString text;
    SortKey sort;
  };

  QString key_;
  std::shared_ptr<Object> object_;
  std::vector<Cell> cells_;
  uint32_t rightAligned_ = 0;
  uint32_t red_ = 0;
  QString toolTip_;
};

}  // namespace mivel
