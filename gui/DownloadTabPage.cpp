#include "gui/DownloadTabPage.h"

#include <QAction>
#include <QBrush>
#include <QMenu>
#include <QTime>
#include <QVBoxLayout>

#include "gui/FileRowColumns.h"
#include "gui/MessagePresenter.h"
#include "gui/SortListView.h"
#include "ui/TextFormat.h"

namespace mivel {

namespace {

// The row object: the file the menu acts on.
class DownloadRowObject : public Object {
 public:
  explicit DownloadRowObject(FileHash hash) : hash(std::move(hash)) {}
  FileHash hash;
};

template <class Action>
void forSelectedFiles(SortListView& list, Action action) {
  for (QTreeWidgetItem* selected : list.selectedItems()) {
    auto* row = dynamic_cast<ListViewKeyItem*>(selected);
    if (row == nullptr) continue;
    if (auto object = row->objectAs<DownloadRowObject>()) action(object->hash);
  }
}

}  // namespace

DownloadTabPage::DownloadTabPage(UserInterfaceTask& ui, MessagePresenter& presenter,
                                 QWidget* parent)
    : QWidget(parent),
      requests_(ui),
      presenter_(presenter),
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
    forSelectedFiles(*list_, [this](const FileHash& hash) {
      attempt(presenter_, [&] { requests_.decode(hash); });
    });
  });
  connect(remove_, &QAction::triggered, this, [this] {
    forSelectedFiles(*list_, [this](const FileHash& hash) {
      attempt(presenter_, [&] { requests_.remove(hash); });
    });
  });
}

void DownloadTabPage::refresh() {
  const QString now = QTime::currentTime().toString("HH:mm:ss");
  std::vector<DownloadRow> downloads;
  if (!attempt(presenter_, [&] { downloads = requests_.downloads(); })) return;
  std::map<std::string, Seen> seen;
  list_->clear();
  for (const DownloadRow& download : downloads) {
    auto* row = new ListViewKeyItem(std::make_shared<DownloadRowObject>(download.hash));
    setNameColumn(*row, kName, download.name);
    setSizeColumn(*row, kSize, download.size);
    row->setColumn(kSources, QString::fromStdString(numberWithSeparators(download.sources)),
                   QVariant::fromValue<uint>(download.sources));
    row->setColumn(kState, QString::fromUtf8(downloadStateText(download.state)));
    // A file that came in wrong stands out until its blocks come in anew.
    if (download.state == DownloadState::kFailed) row->setForeground(kState, QBrush(Qt::red));
    const std::string progress = progressText(download.receivedBlocks, download.totalBlocks);
    row->setColumn(kProgress, QString::fromStdString(progress),
                   QVariant::fromValue<uint>(download.percent));
    // "新規": blocks received since the last refresh; "更新": when blocks last came in.
    Seen& mine = seen[download.hashText];
    auto before = seen_.find(download.hashText);
    const uint32_t fresh = before == seen_.end() || download.receivedBlocks < before->second.blocks
                               ? 0
                               : download.receivedBlocks - before->second.blocks;
    mine.blocks = download.receivedBlocks;
    mine.updated = fresh > 0 || before == seen_.end() ? now : before->second.updated;
    row->setColumn(kNew, QString::fromStdString(numberWithSeparators(fresh)),
                   QVariant::fromValue<uint>(fresh));
    row->setColumn(kUpdated, mine.updated);
    list_->addTopLevelItem(row);
  }
  seen_ = std::move(seen);
  list_->resort();
}

}  // namespace mivel
