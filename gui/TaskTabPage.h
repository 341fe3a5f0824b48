#pragma once

#include <QWidget>

namespace mivel {

class Environment;
class SortListView;

// "タスク": the running uploaders, downloaders, decoders and encoders.
class TaskTabPage : public QWidget {
  Q_OBJECT
 public:
  explicit TaskTabPage(Environment& environment, QWidget* parent = nullptr);
  void refresh();
  SortListView& list() { return *list_; }

 private:
  Environment& environment_;
  SortListView* list_;
};

}  // namespace mivel
