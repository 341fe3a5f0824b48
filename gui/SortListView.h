#pragma once

#include <QStringList>
#include <QTreeView>
#include <functional>
#include <initializer_list>
#include <vector>

#include "gui/ListViewKeyItem.h"
#include "gui/ListViewKeyModel.h"
#include "gui/RowLoader.h"

namespace mivel {

// A list view over its own ListViewKeyModel whose column header click sorts the rows; a second
// click on the same column reverses the direction. Refreshes merge into the rows in place, so
// the order, selection and scroll position stay.
class SortListView : public QTreeView {
  Q_OBJECT
 public:
  SortListView(const QStringList& columns, QWidget* parent = nullptr);

  // Widths of the first columns, in order; the last column takes what is left. The widths fit
  // every column into the window's first size, so that nothing starts out cut off.
  void setColumnWidths(std::initializer_list<int> widths);
  // Sorts as a click on the column's header does.
  void clickColumn(int column);
  int sortedColumn() const { return rows_->sortColumn(); }
  Qt::SortOrder sortedOrder() const { return rows_->sortOrder(); }

  ListViewKeyModel& rows() { return *rows_; }
  const ListViewKeyModel& rows() const { return *rows_; }
  // Builds the list's rows off the window's thread.
  RowLoader& loader() { return *loader_; }

  int rowCount() const { return rows_->rowCount(); }
  QString text(int row, int column) const { return rows_->row(row).text(column); }
  // Copies of the selected rows, top to bottom: an action may outlive a refresh.
  std::vector<ListViewKeyItem> selectedRows() const;
  // Selects exactly the rows the condition holds for.
  void selectWhere(const std::function<bool(const ListViewKeyItem&)>& condition);

 private:
  ListViewKeyModel* rows_;
  RowLoader* loader_;
};

}  // namespace mivel
