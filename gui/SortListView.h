#pragma once

#include <QTreeWidget>
#include <QStringList>
#include <initializer_list>

namespace mivel {

// A list view whose column header click sorts the rows; a second click on the same column
// reverses the direction. Rows keep their order across a refresh.
class SortListView : public QTreeWidget {
  Q_OBJECT
 public:
  SortListView(const QStringList& columns, QWidget* parent = nullptr);

  // Widths of the first columns, in order; the last column takes what is left. The widths fit
  // every column into the window's first size, so that nothing starts out cut off.
  void setColumnWidths(std::initializer_list<int> widths);
  // Sorts as a click on the column's header does.
  void clickColumn(int column);
  // Sorts again by the current column and direction, after rows were replaced.
  void resort();
  int sortedColumn() const { return column_; }
  Qt::SortOrder sortedOrder() const { return order_; }

 private:
  int column_ = -1;
  Qt::SortOrder order_ = Qt::AscendingOrder;
};

}  // namespace mivel
