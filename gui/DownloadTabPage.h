#pragma once

#include <QWidget>
#include <map>
#include <string>

#include "gui/ListViewKeyItem.h"
#include "ui/Requests.h"

class QAction;
class QMenu;

namespace mivel {

class MessagePresenter;
class SortListView;

// "ダウンロード": the download list with each file's sources, state and blocks.
class DownloadTabPage : public QWidget {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kSources, kState, kProgress, kNew, kUpdated, kColumnCount };

  DownloadTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);
  // Reads the download list off the window's thread and merges it into the rows.
  void refresh();

  SortListView& list() { return *list_; }
  QAction& decodeAction() { return *decode_; }
  QAction& removeAction() { return *remove_; }

 private:
  void take(std::vector<ListViewKeyItem> rows);

  // What a refresh remembers of a file, to tell the blocks that came in since.
  struct Seen {
    uint32_t blocks = 0;
    QString updated;
  };

  Requests requests_;
  MessagePresenter& presenter_;
  SortListView* list_;
  QMenu* menu_;
  QAction* decode_;
  QAction* remove_;
  std::map<QString, Seen> seen_;
};

}  // namespace mivel
