/*
 * A tree view set up as a flat, multi-select list of whole rows over a ListViewKeyModel it owns,
 * with a RowLoader as its child. Header clicks go to clickColumn, which picks the direction and
 * sorts the model.
 */
#include "gui/SortListView.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>

#include "gui/Fonts.h"

namespace mivel {

SortListView::SortListView(const QStringList& columns, QWidget* parent)
    : QTreeView(parent), rows_(new ListViewKeyModel(columns, this)), loader_(new RowLoader(this)) {
  setModel(rows_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setFont(listFont());
  header()->setSectionsClickable(true);
  connect(header(), &QHeaderView::sectionClicked, this, &SortListView::clickColumn);
}

void SortListView::setColumnWidths(std::initializer_list<int> widths) {
  int column = 0;
  for (int width : widths) setColumnWidth(column++, width);
}

void SortListView::clickColumn(int column) {
  Qt::SortOrder order = Qt::AscendingOrder;
  // Only a click on the column already sorted ascending turns it descending. E.g. column 2
  // ascending, clicked again, goes descending; a third click, or a click on another column, sorts
  // ascending.
  if (column == rows_->sortColumn() && rows_->sortOrder() == Qt::AscendingOrder) {
    order = Qt::DescendingOrder;
  }
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, order);
  rows_->sort(column, order);
}

std::vector<ListViewKeyItem> SortListView::selectedRows() const {
  QModelIndexList selected = selectionModel()->selectedRows();
  // The selection model lists rows in the order they were picked; sorting by row index gives them
  // top to bottom.
  std::sort(selected.begin(), selected.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<ListViewKeyItem> rows;
  for (const QModelIndex& index : selected) rows.push_back(rows_->row(index.row()));
  return rows;
}

void SortListView::selectWhere(const std::function<bool(const ListViewKeyItem&)>& condition) {
  QItemSelection selection;
  for (int row = 0; row < rows_->rowCount(); ++row) {
    if (condition(rows_->row(row))) {
      // The range runs from the first to the last column, so each matching row is selected whole.
      selection.select(rows_->index(row, 0), rows_->index(row, rows_->columnCount() - 1));
    }
  }
  // ClearAndSelect drops any earlier selection, so a condition that holds for no row leaves
  // nothing selected.
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

}  // namespace mivel
