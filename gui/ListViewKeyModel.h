#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>
#include <vector>

#include "gui/ListViewKeyItem.h"

namespace mivel {

// The rows of one list, sorted by the typed keys of a column. A refresh is merged in place:
// rows whose key is listed already are updated (dataChanged for each changed span), new ones
// inserted and gone ones removed, so that a view keeps its selection, current row and scroll
// position.
class ListViewKeyModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // What a column sorts by: a number for sizes, percentages and times, else the UTF-8 bytes.
  static constexpr int kSortRole = Qt::UserRole;

  explicit ListViewKeyModel(QStringList columns, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Sorts by the column's keys, stable; a column below 0 keeps the order the rows came in.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // Takes the rows of a refresh, in the order their source gives. A key that comes more than
  // once names its rows in turn (the second "x" is "x" again next time).
  void merge(std::vector<ListViewKeyItem> rows);
  void clear();

  const ListViewKeyItem& row(int row) const { return rows_[row].item; }
  // The row of a key, -1 when none.
  int rowOf(const QString& key) const { return index_.value(key, -1); }
  int sortColumn() const { return column_; }
  Qt::SortOrder sortOrder() const { return order_; }

 private:
  struct Row {
    ListViewKeyItem item;
    int arrival = 0;  // place in the last refresh, the order when unsorted
  };
  // Brings the rows into the sort order, moving the view's persistent indexes with them.
  void arrange();
  void reindex();

  QStringList columns_;
  std::vector<Row> rows_;
  QHash<QString, int> index_;
  int column_ = -1;
  Qt::SortOrder order_ = Qt::AscendingOrder;
};

}  // namespace mivel
