#include "gui/ListViewKeyModel.h"

#include <QBrush>
#include <algorithm>
#include <numeric>

namespace mivel {

ListViewKeyModel::ListViewKeyModel(QStringList columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

int ListViewKeyModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ListViewKeyModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ListViewKeyModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const ListViewKeyItem& item = rows_[index.row()].item;
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      return item.text(column);
    case Qt::TextAlignmentRole:
      return item.rightAligned(column)
                 ? QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter))
                 : QVariant();
    case Qt::ForegroundRole:
      return item.red(column) ? QVariant(QBrush(Qt::red)) : QVariant();
    case Qt::ToolTipRole:
      return item.toolTip().isEmpty() ? QVariant() : QVariant(item.toolTip());
    case kSortRole:
      return std::visit([](const auto& key) { return QVariant(key); }, item.sortKey(column));
    default:
      return {};
  }
}

QVariant ListViewKeyModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < columns_.size()) {
    return columns_[section];
  }
  return {};
}

void ListViewKeyModel::sort(int column, Qt::SortOrder order) {
  column_ = column;
  order_ = order;
  arrange();
}

void ListViewKeyModel::clear() {
  if (rows_.empty()) return;
  beginResetModel();
  rows_.clear();
  index_.clear();
  endResetModel();
}

void ListViewKeyModel::reindex() {
  index_.clear();
  index_.reserve(static_cast<qsizetype>(rows_.size()));
  for (size_t i = 0; i < rows_.size(); ++i) index_.insert(rows_[i].item.key(), static_cast<int>(i));
}

void ListViewKeyModel::merge(std::vector<ListViewKeyItem> incoming) {
  // Keys made unique first: the n-th row of a repeated key stays the n-th next time.
  QHash<QString, int> repeats;
  QHash<QString, int> wanted;
  wanted.reserve(static_cast<qsizetype>(incoming.size()));
  for (size_t i = 0; i < incoming.size(); ++i) {
    ListViewKeyItem& item = incoming[i];
    const int seen = repeats[item.key()]++;
    if (seen > 0) item.setKey(item.key() + QChar(0) + QString::number(seen));
    wanted.insert(item.key(), static_cast<int>(i));
  }

  // Gone rows go in spans, from the bottom so that the rows above keep their numbers.
  bool removed = false;
  for (int last = rowCount() - 1; last >= 0;) {
    if (wanted.contains(rows_[last].item.key())) {
      --last;
      continue;
    }
    int first = last;
    while (first > 0 && !wanted.contains(rows_[first - 1].item.key())) --first;
    beginRemoveRows({}, first, last);
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    endRemoveRows();
    removed = true;
    last = first - 1;
  }
  if (removed) reindex();

  // Rows still there take their new cells; each span of changed rows is told at once.
  std::vector<bool> taken(incoming.size(), false);
  bool reorder = false;
  int changedFirst = -1;
  auto flush = [&](int end) {
    if (changedFirst < 0) return;
    emit dataChanged(index(changedFirst, 0), index(end - 1, columnCount() - 1));
    changedFirst = -1;
  };
  for (int i = 0; i < rowCount(); ++i) {
    Row& row = rows_[i];
    const int from = wanted.value(row.item.key());
    taken[from] = true;
    ListViewKeyItem& fresh = incoming[from];
    if (row.arrival != from) {
      row.arrival = from;
      if (column_ < 0) reorder = true;
    }
    if (row.item.sameCells(fresh)) {
      row.item = std::move(fresh);
      flush(i);
      continue;
    }
    if (column_ >= 0 && !row.item.sameCell(fresh, column_)) reorder = true;
    row.item = std::move(fresh);
    if (changedFirst < 0) changedFirst = i;
  }
  flush(rowCount());

  const int added = static_cast<int>(std::count(taken.begin(), taken.end(), false));
  if (added > 0) {
    const int first = rowCount();
    beginInsertRows({}, first, first + added - 1);
    for (size_t i = 0; i < incoming.size(); ++i) {
      if (taken[i]) continue;
      index_.insert(incoming[i].key(), rowCount());
      rows_.push_back(Row{std::move(incoming[i]), static_cast<int>(i)});
    }
    endInsertRows();
    reorder = true;
  }
  if (reorder) arrange();
}

void ListViewKeyModel::arrange() {
  std::vector<int> order(rows_.size());
  std::iota(order.begin(), order.end(), 0);
  const int column = column_;
  const bool descending = order_ == Qt::DescendingOrder;
  auto before = [&](int a, int b) {
    if (column < 0) return rows_[a].arrival < rows_[b].arrival;
    const auto& left = rows_[a].item.sortKey(column);
    const auto& right = rows_[b].item.sortKey(column);
    return descending ? ListViewKeyItem::before(right, left) : ListViewKeyItem::before(left, right);
  };
  std::stable_sort(order.begin(), order.end(), before);
  bool same = true;
  for (size_t i = 0; same && i < order.size(); ++i) same = order[i] == static_cast<int>(i);
  if (same) return;

  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<int> place(order.size());
  std::vector<Row> sorted;
  sorted.reserve(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    place[order[i]] = static_cast<int>(i);
    sorted.push_back(std::move(rows_[order[i]]));
  }
  rows_ = std::move(sorted);
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  for (const QModelIndex& old : from) to.append(index(place[old.row()], old.column()));
  changePersistentIndexList(from, to);
  reindex();
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace mivel
