#pragma once

#include <QFrame>

class QLabel;
class QVBoxLayout;

namespace orvessa {

// A titled card of the main window: a title, an optional state tag on its right, and a body.
class CardFrame final : public QFrame {
 public:
  explicit CardFrame(const QString& title, QWidget* parent = nullptr);

  QVBoxLayout* body() const { return body_; }
  // The tag beside the title ("ACTIVE", "TLS-PSK", ...); made on first use.
  QLabel* tag();

 private:
  QVBoxLayout* body_;
  QLabel* title_;
  QLabel* tag_ = nullptr;
};

}  // namespace orvessa
