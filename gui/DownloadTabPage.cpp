#include "gui/DownloadTabPage.h"

#include <QAction>
#include <QBrush>
#include <QMenu>
#include <QTime>
#include <QVBoxLayout>

#include "cache/DownloadItem.h"
#include "gui/FileRowColumns.h"
#include "gui/SortListView.h"
#include "ui/Rows.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

namespace {

// The row object: the download item the menu acts on.
class DownloadRowObject : public Object {
 public:
  explicit DownloadRowObject(std::shared_ptr<DownloadItem> item) : item(std::move(item)) {}
  std::shared_ptr<DownloadItem> item;
};

template <class Action>
void forSelectedItems(SortListView& list, Action action) {
  for (QTreeWidgetItem* selected : list.selectedItems()) {
    auto* row = dynamic_cast<ListViewKeyItem*>(selected);
    if (row == nullptr) continue;
    if (auto object = row->objectAs<DownloadRowObject>()) action(object->item);
  }
}

}  // namespace

DownloadTabPage::DownloadTabPage(UserInterfaceTask& ui, QWidget* parent)
    : QWidget(parent),
      ui_(ui),
      list_(new SortListView({"ファイル", "サイズ", "候補", "状況", "進捗", "新規", "更新"})),
      menu_(new QMenu(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  list_->setColumnWidths({300, 80, 50, 70, 90, 60});
  decode_ = menu_->addAction("キャッシュ強制変換");
  remove_ = menu_->addAction("ダウンロード削除");
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { menu_->popup(list_->viewport()->mapToGlobal(at)); });
  connect(decode_, &QAction::triggered, this, [this] {
    forSelectedItems(*list_, [this](const auto& item) { ui_.decodeNow(item); });
  });
  connect(remove_, &QAction::triggered, this, [this] {
    forSelectedItems(*list_, [this](const auto& item) { ui_.removeDownload(item); });
  });
}

void DownloadTabPage::refresh() {
  const QString now = QTime::currentTime().toString("HH:mm:ss");
  std::map<std::string, Seen> seen;
  list_->clear();
  for (const DownloadRow& download : downloadRows(ui_.environment())) {
    auto* row = new ListViewKeyItem(std::make_shared<DownloadRowObject>(download.item));
    setNameColumn(*row, kName, download.name);
    setSizeColumn(*row, kSize, download.size);
    row->setColumn(kSources, QString::number(download.sources),
                   QVariant::fromValue<uint>(download.sources));
    row->setColumn(kState, QString::fromUtf8(downloadStateText(download.state)));
    // A file that came in wrong stands out until its blocks come in anew.
    if (download.state == DownloadState::kFailed) row->setForeground(kState, QBrush(Qt::red));
    row->setColumn(kProgress,
                   QString("%1/%2").arg(download.receivedBlocks).arg(download.totalBlocks),
                   QVariant::fromValue<uint>(download.percent));
    // "新規": blocks received since the last refresh; "更新": when blocks last came in.
    Seen& mine = seen[download.hashText];
    auto before = seen_.find(download.hashText);
    const uint32_t fresh = before == seen_.end() || download.receivedBlocks < before->second.blocks
                               ? 0
                               : download.receivedBlocks - before->second.blocks;
    mine.blocks = download.receivedBlocks;
    mine.updated = fresh > 0 || before == seen_.end() ? now : before->second.updated;
    row->setColumn(kNew, QString::number(fresh), QVariant::fromValue<uint>(fresh));
    row->setColumn(kUpdated, mine.updated);
    list_->addTopLevelItem(row);
  }
  seen_ = std::move(seen);
  list_->resort();
}

}  // namespace mivel
