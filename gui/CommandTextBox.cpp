/*
 * Emits command with the box's current text whenever Enter is pressed.
 */
#include "gui/CommandTextBox.h"

namespace mivel {

CommandTextBox::CommandTextBox(QWidget* parent) : QLineEdit(parent) {
  connect(this, &QLineEdit::returnPressed, this, [this] { emit command(text()); });
}

}  // namespace mivel
