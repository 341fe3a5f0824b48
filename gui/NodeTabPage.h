#pragma once

#include <QWidget>

#include "ui/Requests.h"

namespace mivel {

class MessagePresenter;
class SortListView;

// "ネットワーク": every link, then the known nodes without one.
class NodeTabPage : public QWidget {
  Q_OBJECT
 public:
  enum Column { kType, kPriority, kSpeed, kRate, kTime, kGroup1, kGroup2, kGroup3, kColumnCount };

  NodeTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);
  void refresh();
  SortListView& list() { return *list_; }

 private:
  Requests requests_;
  MessagePresenter& presenter_;
  SortListView* list_;
};

}  // namespace mivel
