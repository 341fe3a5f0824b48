/*
 * Shows the engine's links and known nodes as a sortable list, rebuilt through the list's loader
 * on each refresh and merged into the rows already shown.
 */
#include "gui/NodeTabPage.h"

#include <QVBoxLayout>

#include "gui/ListViewKeyItem.h"
#include "gui/MessagePresenter.h"
#include "gui/SortListView.h"
#include "ui/TextFormat.h"

namespace mivel {

NodeTabPage::NodeTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent)
    : QWidget(parent),
      requests_(ui),
      presenter_(presenter),
      list_(new SortListView(
          {"Type", "Priority", "Speed", "Rate", "Time", "Group(1)", "Group(2)", "Group(3)"})) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  // Seven widths for eight columns: Group(3) gets none from here.
  list_->setColumnWidths({40, 60, 60, 60, 50, 260, 170});
  list_->loader().setPresenter(presenter_);
}

void NodeTabPage::refresh() {
  list_->loader().loadRows(
      list_->rows(),
      [requests = requests_]() mutable {
        std::vector<ListViewKeyItem> rows;
        // Numbers rows in the order nodes() returns them; as the Type column's sort value it makes
        // sorting by Type restore that order, so the third node gets 2.
        uint32_t order = 0;
        for (const NodeRow& node : requests.nodes()) {
          const QString address = QString::fromStdString(rowKey(node));
          ListViewKeyItem& row = rows.emplace_back(address, nullptr);
          // Links first, then waiting nodes best first: the order the engine ranks them in.
          row.setColumn(kType, QString::fromStdString(node.type),
                        QVariant::fromValue<uint>(order++));
          row.setColumn(kPriority, QString::number(node.score),
                        QVariant::fromValue<uint>(node.score));
          row.setColumn(kSpeed, QString::fromStdString(speedText(node.speed)),
                        QVariant::fromValue<uint>(node.speed));
          row.setColumn(kRate, QString::fromStdString(rateText(node.rate)),
                        QVariant::fromValue<uint>(node.rate));
          row.setColumn(kTime, QString::fromStdString(linkAgeText(node.age)),
                        QVariant::fromValue<uint>(node.age));
          for (int i = 0; i < 3; ++i) {
            // The keyword columns carry text only, while the figures above also carry their raw
            // number to sort by.
            row.setColumn(kGroup1 + i, QString::fromStdString(node.keywords[i]));
          }
          row.setToolTip(address);
        }
        return rows;
      },
      [this](ListViewKeyModel::Refresh& rows) { list_->rows().merge(rows); });
}

}  // namespace mivel
