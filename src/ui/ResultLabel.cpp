/*
 * Colours a word-wrapped label by its kind and hides it whenever its text is empty.
 */
#include "ui/ResultLabel.h"

namespace orvessa {

ResultLabel::ResultLabel(QWidget* parent) : QLabel(parent) {
  setWordWrap(true);
  setVisible(false);
}

void ResultLabel::showResult(const QString& text, Kind kind) {
  kind_ = kind;
  setText(text);
  // Indexed by the Kind value, so this order must stay success, warning, error.
  static constexpr const char* colours[] = {"#3fb950", "#d29922", "#f85149"};
  setStyleSheet(QString("color: %1;").arg(colours[static_cast<int>(kind)]));
  // An empty text hides the label even though kind and colour were just set.
  setVisible(!text.isEmpty());
}

void ResultLabel::showStatus(const QString& text) {
  showResult(text, text.startsWith(QString::fromUtf8("✓")) ? Kind::success : Kind::warning);
}

void ResultLabel::clearResult() {
  setText({});
  setVisible(false);
}

}  // namespace orvessa
