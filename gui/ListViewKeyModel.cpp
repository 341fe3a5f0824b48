/*
 * Holds a table of rows and applies refreshes to it in place, so views keep their selection and
 * scroll position. prepare can run on any thread: it turns a row list into an immutable Content
 * snapshot plus either a diff against a base snapshot or a presorted order. merge then picks fill
 * for an empty model, mergeChanges when the diff was made against the model's own current
 * snapshot, or mergeByKey otherwise. Each Row carries its place in the last refresh, and
 * positions_ maps places back to row indexes. locate must run whenever rows_ is reordered, shrunk
 * or grown, because rowOf and mergeChanges read positions_.
 */
#include "gui/ListViewKeyModel.h"

#include <QBrush>
#include <algorithm>
#include <numeric>

#include "ui/Rows.h"

namespace mivel {

ListViewKeyModel::ListViewKeyModel(QStringList columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

int ListViewKeyModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: only the invisible root has children.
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
      // Hands out whichever alternative the key holds, a double or a QString, as its own variant
      // type.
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
  // Column and order are stored first because arrange reads them through before; a column below 0
  // puts rows back in refresh order.
  arrange();
}

void ListViewKeyModel::clear() {
  // Dropping the snapshot makes content() null, so a refresh prepared against it next arrives with
  // no diff and is taken as a fill.
  content_.reset();
  positions_.clear();
  // With no rows there is nothing for a view to reset.
  if (rows_.empty()) return;
  beginResetModel();
  rows_.clear();
  endResetModel();
}

int ListViewKeyModel::rowOf(const QString& key) const {
  if (!content_) return -1;
  // Two lookups: key to place in the last refresh, then place to current row. An unknown key, or a
  // place without a row, gives -1.
  const int place = content_->places.value(key, -1);
  return place < 0 || static_cast<size_t>(place) >= positions_.size() ? -1 : positions_[place];
}

bool ListViewKeyModel::before(const Row& a, const Row& b) const {
  // Unsorted rows follow their place in the last refresh.
  if (column_ < 0) return a.place < b.place;
  const auto& left = a.item.sortKey(column_);
  const auto& right = b.item.sortKey(column_);
  // Descending swaps the arguments instead of negating the result, so rows with equal keys keep
  // their stable relative order in both directions.
  return order_ == Qt::DescendingOrder ? ListViewKeyItem::before(right, left)
                                       : ListViewKeyItem::before(left, right);
}

void ListViewKeyModel::locate() {
  size_t places = 0;
  for (const Row& row : rows_) places = std::max(places, static_cast<size_t>(row.place) + 1);
  // Sized to the largest place plus one; places with no row stay -1. Rows with places 2 and 0 at
  // rows 0 and 1 give [1, -1, 0].
  positions_.assign(places, -1);
  for (size_t i = 0; i < rows_.size(); ++i) positions_[rows_[i].place] = static_cast<int>(i);
}

ListViewKeyModel::Refresh ListViewKeyModel::prepare(std::vector<ListViewKeyItem> rows,
                                                    std::shared_ptr<const Content> base, int column,
                                                    Qt::SortOrder order) {
  Refresh refresh;
  auto content = std::make_shared<Content>();
  content->places.reserve(static_cast<qsizetype>(rows.size()));
  content->digests.reserve(rows.size());
  RowKeys<QString> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    ListViewKeyItem& item = rows[i];
    // Each key is replaced by what keys returns before it is hashed, so places and later lookups
    // use the adjusted key.
    item.setKey(keys(item.key()));
    content->places.insert(item.key(), static_cast<int>(i));
    content->digests.push_back(item.digest());
  }

  // A base with rows gets a diff and no presort. An empty or missing base gets a presort when a
  // column is given; otherwise it gets neither, leaving from and sorted empty.
  if (base && !base->digests.empty()) {
    refresh.from.resize(rows.size());
    refresh.changed.resize(rows.size());
    std::vector<bool> kept(base->digests.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
      const int from = base->places.value(rows[i].key(), -1);
      refresh.from[i] = from;
      if (from >= 0) kept[from] = true;
      // Example: base places {a:0, b:1} and rows [b, c] give from [1, -1], changed [whether b's
      // digest differs, true] and gone [0].
      refresh.changed[i] = from < 0 || base->digests[from] != content->digests[i];
    }
    for (size_t place = 0; place < kept.size(); ++place) {
      if (!kept[place]) refresh.gone.push_back(static_cast<int>(place));
    }
  } else if (column >= 0) {
    refresh.sorted.resize(rows.size());
    std::iota(refresh.sorted.begin(), refresh.sorted.end(), 0);
    const bool descending = order == Qt::DescendingOrder;
    // Sorts indexes instead of rows, so the rows keep their source order, which defines their
    // places; the stable sort keeps source order among equal keys.
    std::stable_sort(refresh.sorted.begin(), refresh.sorted.end(), [&](int a, int b) {
      const auto& left = rows[a].sortKey(column);
      const auto& right = rows[b].sortKey(column);
      return descending ? ListViewKeyItem::before(right, left)
                        : ListViewKeyItem::before(left, right);
    });
  }
  refresh.rows = std::move(rows);
  refresh.base = std::move(base);
  refresh.content = std::move(content);
  refresh.column = column;
  refresh.order = order;
  return refresh;
}

void ListViewKeyModel::merge(std::vector<ListViewKeyItem> rows) {
  // Prepared here against the model's own snapshot and sort, so the diff path applies whenever the
  // model already holds rows.
  Refresh refresh = prepare(std::move(rows), content_, column_, order_);
  merge(refresh);
}

void ListViewKeyModel::merge(Refresh& refresh) {
  if (rows_.empty()) {
    fill(refresh);
  } else if (refresh.base && refresh.base == content_ &&
             refresh.from.size() == refresh.rows.size()) {
    // The diff is only usable when it was made against this exact snapshot object. Comparing
    // pointers is enough because a Content is never changed once made.
    mergeChanges(refresh);
  } else {
    mergeByKey(refresh);
  }
}

void ListViewKeyModel::fill(Refresh& refresh) {
  // An empty refresh still becomes the snapshot, so the next refresh diffs against it.
  if (refresh.rows.empty()) {
    content_ = refresh.content;
    positions_.clear();
    return;
  }
  beginResetModel();
  rows_.reserve(refresh.rows.size());
  // The presort is reused only if the sort has not changed since prepare; otherwise the rows are
  // sorted here.
  if (!refresh.sorted.empty() && refresh.column == column_ && refresh.order == order_) {
    for (int place : refresh.sorted) rows_.push_back(Row{std::move(refresh.rows[place]), place});
  } else {
    for (size_t i = 0; i < refresh.rows.size(); ++i) {
      rows_.push_back(Row{std::move(refresh.rows[i]), static_cast<int>(i)});
    }
    if (column_ >= 0) {
      std::stable_sort(rows_.begin(), rows_.end(),
                       [this](const Row& a, const Row& b) { return before(a, b); });
    }
  }
  content_ = refresh.content;
  locate();
  endResetModel();
}

void ListViewKeyModel::mergeChanges(Refresh& refresh) {
  // Gone rows go in spans, from the bottom so that the rows above keep their numbers.
  std::vector<int> gone;
  gone.reserve(refresh.gone.size());
  // positions_ is indexed by base places here, since base is content_.
  for (int place : refresh.gone) gone.push_back(positions_[place]);
  std::sort(gone.begin(), gone.end(), std::greater<>());
  for (size_t i = 0; i < gone.size();) {
    // Groups the descending positions into runs of adjacent rows: gone positions [7, 6, 4] remove
    // rows 6–7 and then row 4.
    size_t j = i + 1;
    while (j < gone.size() && gone[j] == gone[j - 1] - 1) ++j;
    const int first = gone[j - 1];
    const int last = gone[i];
    beginRemoveRows({}, first, last);
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    endRemoveRows();
    i = j;
  }
  // Removals shifted the rows below them, so positions_ is rebuilt before it is read again.
  if (!gone.empty()) locate();

  // Every row still there takes its fresh record; the changed ones are told in spans.
  bool reorder = false;
  std::vector<int> changed;
  std::vector<int> added;
  for (size_t i = 0; i < refresh.rows.size(); ++i) {
    const int from = refresh.from[i];
    if (from < 0) {
      added.push_back(static_cast<int>(i));
      continue;
    }
    const int position = positions_[from];
    Row& row = rows_[position];
    // Unsorted order follows place, so a changed place means the rows must be rearranged.
    if (row.place != static_cast<int>(i)) {
      row.place = static_cast<int>(i);
      if (column_ < 0) reorder = true;
    }
    // The swap leaves the old item in the refresh, where the check below compares against it and
    // where it is later freed.
    std::swap(row.item, refresh.rows[i]);
    if (!refresh.changed[i]) continue;
    changed.push_back(position);
    // When the model is sorted, only a change in the sort column's cell can move a row.
    if (column_ >= 0 && !row.item.sameCell(refresh.rows[i], column_)) reorder = true;
  }
  std::sort(changed.begin(), changed.end());
  // Ascending positions [3, 4, 5, 9] give one dataChanged for rows 3–5 and one for row 9.
  for (size_t i = 0; i < changed.size();) {
    size_t j = i + 1;
    while (j < changed.size() && changed[j] == changed[j - 1] + 1) ++j;
    emit dataChanged(index(changed[i], 0), index(changed[j - 1], columnCount() - 1));
    i = j;
  }

  finish(refresh, added, reorder);
}

void ListViewKeyModel::finish(Refresh& refresh, const std::vector<int>& added, bool reorder) {
  if (!added.empty()) {
    const int first = rowCount();
    // New rows are appended at the bottom regardless of the sort, so a reorder is always forced.
    beginInsertRows({}, first, first + static_cast<int>(added.size()) - 1);
    for (int place : added) rows_.push_back(Row{std::move(refresh.rows[place]), place});
    endInsertRows();
    reorder = true;
  }
  content_ = refresh.content;
  if (reorder) {
    arrange();
  } else {
    // Even without a reorder, positions_ is rebuilt to match the new places.
    locate();
  }
}

void ListViewKeyModel::mergeByKey(Refresh& refresh) {
  const QHash<QString, int>& wanted = refresh.content->places;
  std::vector<ListViewKeyItem>& incoming = refresh.rows;

  // Gone rows go in spans, from the bottom so that the rows above keep their numbers.
  for (int last = rowCount() - 1; last >= 0;) {
    if (wanted.contains(rows_[last].item.key())) {
      --last;
      continue;
    }
    // Extends the span upward while the row above is also gone, then removes the whole span in one
    // call.
    int first = last;
    while (first > 0 && !wanted.contains(rows_[first - 1].item.key())) --first;
    beginRemoveRows({}, first, last);
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    endRemoveRows();
    last = first - 1;
  }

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
    // Every remaining row's key is in wanted, because the loop above removed the others, so from
    // is a valid index.
    const int from = wanted.value(row.item.key());
    taken[from] = true;
    ListViewKeyItem& fresh = incoming[from];
    if (row.place != from) {
      row.place = from;
      if (column_ < 0) reorder = true;
    }
    // Compares the flags, the tooltip and every cell directly; the snapshot digests are not
    // consulted on this path.
    const bool same = row.item.sameCells(fresh);
    if (!same && column_ >= 0 && !row.item.sameCell(fresh, column_)) reorder = true;
    std::swap(row.item, fresh);
    if (same) {
      // An unchanged row closes any open span, which reports rows changedFirst to i - 1.
      flush(i);
    } else if (changedFirst < 0) {
      changedFirst = i;
    }
  }
  // Closes a span still open at the last row.
  flush(rowCount());

  std::vector<int> added;
  for (size_t i = 0; i < incoming.size(); ++i) {
    // Incoming rows that no existing row claimed are new and are appended in refresh order.
    if (!taken[i]) added.push_back(static_cast<int>(i));
  }
  finish(refresh, added, reorder);
}

void ListViewKeyModel::arrange() {
  const auto inOrder = [this](const Row& a, const Row& b) { return before(a, b); };
  // A refresh mostly leaves the order as it was: then there is nothing to move.
  if (std::is_sorted(rows_.begin(), rows_.end(), inOrder)) {
    locate();
    return;
  }
  std::vector<int> order(rows_.size());
  std::iota(order.begin(), order.end(), 0);
  // The stable sort keeps the current order among equal keys, so ties do not jump around between
  // refreshes.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return before(rows_[a], rows_[b]); });

  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<int> place(order.size());
  std::vector<Row> sorted;
  sorted.reserve(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // place maps old row to new row. Order [2, 0, 1] gives place[2] = 0, place[0] = 1 and place[1]
    // = 2, so a persistent index on old row 0 moves to row 1.
    place[order[i]] = static_cast<int>(i);
    sorted.push_back(std::move(rows_[order[i]]));
  }
  rows_ = std::move(sorted);
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  for (const QModelIndex& old : from) to.append(index(place[old.row()], old.column()));
  // Persistent indexes hold old row numbers until they are remapped here, between the two layout
  // signals.
  changePersistentIndexList(from, to);
  locate();
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace mivel
