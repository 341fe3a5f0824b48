#include "gui/SortListView.h"

#include <QHeaderView>

#include "gui/Fonts.h"

namespace mivel {

SortListView::SortListView(const QStringList& columns, QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(static_cast<int>(columns.size()));
  setHeaderLabels(columns);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setFont(listFont());
  header()->setSectionsClickable(true);
  connect(header(), &QHeaderView::sectionClicked, this, &SortListView::clickColumn);
}

void SortListView::setColumnWidths(std::initializer_list<int> widths) {
  int column = 0;
  for (int width : widths) setColumnWidth(column++, width);
}

void SortListView::clickColumn(int column) {
  if (column == column_) {
    order_ = order_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  } else {
    column_ = column;
    order_ = Qt::AscendingOrder;
  }
  resort();
}

void SortListView::resort() {
  if (column_ < 0) return;
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column_, order_);
  sortItems(column_, order_);
}

}  // namespace mivel
