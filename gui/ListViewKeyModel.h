#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>
#include <memory>
#include <vector>

#include "gui/ListViewKeyItem.h"

namespace mivel {

// The rows of one list, sorted by the typed keys of a column. A refresh is merged in place:
// rows whose key is listed already are updated (dataChanged for each changed span), new ones
// inserted and gone ones removed, so that a view keeps its selection, current row and scroll
// position. What a refresh changed is worked out beforehand, off the window's thread (prepare),
// so that the window's thread only applies it; the first rows of an empty list come in one
// reset.
class ListViewKeyModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // What a column sorts by: a number for sizes, percentages and times, else the UTF-8 bytes.
  static constexpr int kSortRole = Qt::UserRole;

  // The rows a model holds, by key, to compare the next refresh with. Never changed once made:
  // a worker may read it while the model moves on.
  struct Content {
    QHash<QString, int> places;     // each key's place in its refresh
    std::vector<uint64_t> digests;  // each row's digest, by place
  };
  // A refresh compared with what the model held when it was read.
  struct Refresh {
    std::vector<ListViewKeyItem> rows;  // in the order their source gives, keys made unique
    std::shared_ptr<const Content> base;
    std::shared_ptr<const Content> content;
    std::vector<int> from;      // each row's place in base, -1 for a new one
    std::vector<bool> changed;  // whether a row shows otherwise than in base
    std::vector<int> gone;      // places in base no longer listed
    int column = -1;            // the sort the rows were put in for a fill
    Qt::SortOrder order = Qt::AscendingOrder;
    std::vector<int> sorted;  // places in that order; empty when base held rows
  };

  explicit ListViewKeyModel(QStringList columns, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Sorts by the column's keys, stable; a column below 0 keeps the order the rows came in.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // Any thread: makes the keys unique (a key that comes more than once names its rows in turn:
  // the second "x" is "x" again next time) and compares the rows with base; a fill is put in the
  // order of column.
  static Refresh prepare(std::vector<ListViewKeyItem> rows, std::shared_ptr<const Content> base,
                         int column = -1, Qt::SortOrder order = Qt::AscendingOrder);
  // What to prepare the next refresh against.
  std::shared_ptr<const Content> content() const { return content_; }
  // Takes a refresh; a row unchanged takes its object all the same. The rows the model held
  // before are left in the refresh, to be freed where it is dropped. A refresh prepared against
  // other content than the model's (cleared or refreshed meanwhile) is merged key by key here.
  void merge(Refresh& refresh);
  // Prepares the rows here and takes them.
  void merge(std::vector<ListViewKeyItem> rows);
  void clear();

  const ListViewKeyItem& row(int row) const { return rows_[row].item; }
  // The row of a key, -1 when none.
  int rowOf(const QString& key) const;
  int sortColumn() const { return column_; }
  Qt::SortOrder sortOrder() const { return order_; }

 private:
  struct Row {
    ListViewKeyItem item;
    int place = 0;  // in the last refresh, the order when unsorted
  };
  void fill(Refresh& refresh);
  void mergeByKey(Refresh& refresh);
  void mergeChanges(Refresh& refresh);
  // Appends the rows of the places given, then puts every row in its place.
  void finish(Refresh& refresh, const std::vector<int>& added, bool reorder);
  // Brings the rows into the sort order, moving the view's persistent indexes with them.
  void arrange();
  void locate();
  bool before(const Row& a, const Row& b) const;

  QStringList columns_;
  std::vector<Row> rows_;
  std::shared_ptr<const Content> content_;
  std::vector<int> positions_;  // each place's row
  int column_ = -1;
  Qt::SortOrder order_ = Qt::AscendingOrder;
};

}  // namespace mivel
