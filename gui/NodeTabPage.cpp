#include "gui/NodeTabPage.h"

#include <QVBoxLayout>
#include <cstdio>

#include "gui/ListViewKeyItem.h"
#include "gui/SortListView.h"
#include "ui/Rows.h"
#include "ui/TextFormat.h"

namespace mivel {

NodeTabPage::NodeTabPage(Environment& environment, QWidget* parent)
    : QWidget(parent),
      environment_(environment),
      list_(new SortListView({"Type", "Priority", "Speed", "Rate", "Time", "Group(1)",
                              "Group(2)", "Group(3)"})) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  list_->setColumnWidths({40, 60, 60, 60, 50, 260, 170});
}

void NodeTabPage::refresh() {
  list_->clear();
  uint32_t order = 0;
  for (const NodeRow& node : nodeRows(environment_)) {
    auto* row = new ListViewKeyItem(nullptr);
    // Links first, then waiting nodes best first: the order the engine ranks them in.
    row->setColumn(kType, QString::fromStdString(node.type), QVariant::fromValue<uint>(order++));
    row->setColumn(kPriority, QString::number(node.score), QVariant::fromValue<uint>(node.score));
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.2f", static_cast<double>(node.speed));
    row->setColumn(kSpeed, speed, QVariant::fromValue<uint>(node.speed));
    row->setColumn(kRate, QString::fromStdString(rateText(node.rate)),
                   QVariant::fromValue<uint>(node.rate));
    char age[32];
    std::snprintf(age, sizeof age, "%03u:%02u", node.age / 60, node.age % 60);
    row->setColumn(kTime, age, QVariant::fromValue<uint>(node.age));
    for (int i = 0; i < 3; ++i) row->setColumn(kGroup1 + i, QString::fromStdString(node.keywords[i]));
    const QString address = QString::fromStdString(node.address.toString());
    for (int column = 0; column < kColumnCount; ++column) row->setToolTip(column, address);
    list_->addTopLevelItem(row);
  }
  list_->resort();
}

}  // namespace mivel
