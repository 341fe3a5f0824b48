#pragma once

#include <QWidget>
#include <map>
#include <string>

class QAction;
class QMenu;

namespace mivel {

class SortListView;
class UserInterfaceTask;

// "ダウンロード": the download list with each file's sources, state and blocks.
class DownloadTabPage : public QWidget {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kSources, kState, kProgress, kNew, kUpdated, kColumnCount };

  explicit DownloadTabPage(UserInterfaceTask& ui, QWidget* parent = nullptr);
  void refresh();

  SortListView& list() { return *list_; }
  QAction& decodeAction() { return *decode_; }
  QAction& removeAction() { return *remove_; }

 private:
  // What a refresh remembers of a file, to tell the blocks that came in since.
  struct Seen {
    uint32_t blocks = 0;
    QString updated;
  };

  UserInterfaceTask& ui_;
  SortListView* list_;
  QMenu* menu_;
  QAction* decode_;
  QAction* remove_;
  std::map<std::string, Seen> seen_;
};

}  // namespace mivel
