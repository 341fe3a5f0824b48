/*
 * Lists the node's downloads with a progress bar column and a menu that decodes or removes each
 * selected file. refresh has the list's loader build one row per DownloadRow off the window's
 * thread, then hands the rows to take. take compares each file's received blocks with those kept
 * in seen_ from the previous refresh to fill "新規" and "更新". It then replaces seen_ with this
 * refresh's counts and merges the rows into the list.
 */
#include "gui/DownloadTabPage.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTime>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/FileRowColumns.h"
#include "gui/MessagePresenter.h"
#include "gui/SortListView.h"
#include "ui/TextFormat.h"

namespace mivel {

namespace {

// The row object: the file the menu acts on, and its blocks for "新規".
class DownloadRowObject : public Object {
 public:
  DownloadRowObject(FileHash hash, uint32_t blocks) : hash(std::move(hash)), blocks(blocks) {}
  FileHash hash;
  uint32_t blocks;
};

// Calls action with the hash of each selected row that carries a DownloadRowObject.
template <class Action>
void forSelectedFiles(SortListView& list, Action action) {
  for (const ListViewKeyItem& row : list.selectedRows()) {
    if (auto object = row.objectAs<DownloadRowObject>()) action(object->hash);
  }
}

// "進捗" as a bar filled to the percentage of blocks received, with the blocks written on it.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // Without a widget in the option, the application's style draws.
    QStyle* style = option.widget != nullptr ? option.widget->style() : QApplication::style();
    // The item panel is drawn first, so selection and hover shading stay under the bar.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, option.widget);
    QStyleOptionProgressBar bar;
    bar.initFrom(option.widget);
    bar.rect = option.rect.adjusted(1, 1, -1, -1);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 100;
    // The fill comes from the sort value, the percent, clamped so that a value past 100 draws a
    // full bar and a negative one an empty bar.
    bar.progress = std::clamp(index.data(ListViewKeyModel::kSortRole).toInt(), 0, 100);
    // The bar's text is the cell's display text, the progress text set by refresh.
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    bar.fontMetrics = option.fontMetrics;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
  }
};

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
  list_->setItemDelegateForColumn(kProgress, new ProgressDelegate(list_));
  list_->loader().setPresenter(presenter_);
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
  list_->loader().load<std::vector<ListViewKeyItem>>(
      [requests = requests_]() mutable {
        std::vector<ListViewKeyItem> rows;
        for (const DownloadRow& download : requests.downloads()) {
          ListViewKeyItem& row = rows.emplace_back(
              QString::fromStdString(rowKey(download)),
              std::make_shared<DownloadRowObject>(download.hash, download.receivedBlocks));
          setNameColumn(row, kName, download.name);
          setSizeColumn(row, kSize, download.size);
          row.setColumn(kSources, QString::fromStdString(numberWithSeparators(download.sources)),
                        QVariant::fromValue<uint>(download.sources));
          row.setColumn(kState, QString::fromUtf8(downloadStateText(download.state)));
          // A file that came in wrong stands out until its blocks come in anew.
          if (download.state == DownloadState::kFailed) row.setRed(kState);
          row.setColumn(
              kProgress,
              QString::fromStdString(progressText(download.receivedBlocks, download.totalBlocks)),
              QVariant::fromValue<uint>(download.percent));
        }
        return rows;
      },
      [this](std::vector<ListViewKeyItem> rows) { take(std::move(rows)); });
}

void DownloadTabPage::take(std::vector<ListViewKeyItem> rows) {
  // One timestamp serves every row of this refresh.
  const QString now = QTime::currentTime().toString("HH:mm:ss");
  // Built from this refresh's rows only, so files no longer listed drop out of what is remembered.
  std::map<QString, Seen> seen;
  for (ListViewKeyItem& row : rows) {
    // Every row that refresh builds carries a DownloadRowObject, so take dereferences it
    // unchecked.
    const uint32_t blocks = row.objectAs<DownloadRowObject>()->blocks;
    // "新規": blocks received since the last refresh; "更新": when blocks last came in.
    Seen& mine = seen[row.key()];
    auto before = seen_.find(row.key());
    // A first sighting or a drop in blocks counts as 0 new: 120 then 150 gives 30, and 150 then
    // 100 gives 0.
    const uint32_t fresh = before == seen_.end() || blocks < before->second.blocks
                               ? 0
                               : blocks - before->second.blocks;
    mine.blocks = blocks;
    // The time moves to now on new blocks or a first sighting; a file seen at 12:00:00 with no new
    // blocks since keeps 12:00:00.
    mine.updated = fresh > 0 || before == seen_.end() ? now : before->second.updated;
    row.setColumn(kNew, QString::fromStdString(numberWithSeparators(fresh)),
                  QVariant::fromValue<uint>(fresh));
    row.setColumn(kUpdated, mine.updated);
  }
  seen_ = std::move(seen);
  list_->rows().merge(std::move(rows));
}

}  // namespace mivel
