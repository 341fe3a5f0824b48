/*
 * A line edit whose validator admits only digits, read back as an unsigned 64-bit number.
 */
#include "gui/NumericTextBox.h"

#include <QRegularExpressionValidator>

namespace mivel {

NumericTextBox::NumericTextBox(QWidget* parent) : QLineEdit(parent) {
  setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this));
}

void NumericTextBox::setNumber(uint64_t value) { setText(QString::number(value)); }

std::optional<uint64_t> NumericTextBox::number() const {
  bool ok = false;
  const qulonglong value = text().toULongLong(&ok);
  // Empty text, or 2^64 and above, fails the conversion.
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace mivel
