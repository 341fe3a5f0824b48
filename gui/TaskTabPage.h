#pragma once

#include <QWidget>

#include "ui/Requests.h"

namespace mivel {

class MessagePresenter;
class SortListView;

// "タスク": the running uploaders, downloaders, decoders and encoders.
class TaskTabPage : public QWidget {
  Q_OBJECT
 public:
  TaskTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);
  void refresh();
  SortListView& list() { return *list_; }

 private:
  Requests requests_;
  MessagePresenter& presenter_;
  SortListView* list_;
};

}  // namespace mivel
