#pragma once

#include <QLineEdit>
#include <cstdint>
#include <optional>

namespace mivel {

// A text box that accepts digits only.
class NumericTextBox : public QLineEdit {
  Q_OBJECT
 public:
  explicit NumericTextBox(QWidget* parent = nullptr);

  void setNumber(uint64_t value);
  // Nothing when the box is empty or the number does not fit.
  std::optional<uint64_t> number() const;
};

}  // namespace mivel
