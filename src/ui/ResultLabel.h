#pragma once

#include <QLabel>

namespace orvessa {

// The result line under a form: hidden while empty, green for a success, amber for a warning,
// red for an error.
class ResultLabel final : public QLabel {
 public:
  enum class Kind { success, warning, error };

  explicit ResultLabel(QWidget* parent = nullptr);

  void showResult(const QString& text, Kind kind);
  // A text beginning with "✓" is a success, any other a warning.
  void showStatus(const QString& text);
  void clearResult();
  Kind kind() const { return kind_; }

 private:
  Kind kind_ = Kind::success;
};

}  // namespace orvessa
