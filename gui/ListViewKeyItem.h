#pragma once

#include <QTreeWidgetItem>
#include <QVariant>
#include <memory>
#include <vector>

#include "runtime/Object.h"

namespace mivel {

// A list row that keeps the object it shows, and a sort key per column: a number sorts by
// value, anything else byte by byte (names compare as their UTF-8 bytes, shorter first on a
// common prefix).
class ListViewKeyItem : public QTreeWidgetItem {
 public:
  explicit ListViewKeyItem(std::shared_ptr<Object> object) : object_(std::move(object)) {}

  const std::shared_ptr<Object>& object() const { return object_; }
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object_);
  }

  // The shown text and the sort key of a column.
  void setColumn(int column, const QString& text, QVariant sortKey);
  void setColumn(int column, const QString& text) { setColumn(column, text, text.toUtf8()); }

  bool operator<(const QTreeWidgetItem& other) const override;

 private:
  std::shared_ptr<Object> object_;
  std::vector<QVariant> sortKeys_;
};

}  // namespace mivel
