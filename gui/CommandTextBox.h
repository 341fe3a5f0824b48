#pragma once

#include <QLineEdit>

namespace mivel {

// A text box that runs its action when Enter is pressed.
class CommandTextBox : public QLineEdit {
  Q_OBJECT
 public:
  explicit CommandTextBox(QWidget* parent = nullptr);

 signals:
  void command(const QString& text);
};

}  // namespace mivel
