#pragma once

#include <QWidget>

namespace mivel {

class Environment;
class SortListView;

// "ネットワーク": every link, then the known nodes without one.
class NodeTabPage : public QWidget {
  Q_OBJECT
 public:
  enum Column { kType, kPriority, kSpeed, kRate, kTime, kGroup1, kGroup2, kGroup3, kColumnCount };

  explicit NodeTabPage(Environment& environment, QWidget* parent = nullptr);
  void refresh();
  SortListView& list() { return *list_; }

 private:
  Environment& environment_;
  SortListView* list_;
};

}  // namespace mivel
