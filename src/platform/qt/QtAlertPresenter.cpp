#include "platform/qt/QtAlertPresenter.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "guard/Alert.h"
#include "guard/AlertResponse.h"

namespace orvessa {
namespace {

QStyle::StandardPixmap iconFor(Alert::Style style) {
  switch (style) {
    case Alert::Style::informational:
      return QStyle::SP_MessageBoxInformation;
    case Alert::Style::warning:
      return QStyle::SP_MessageBoxWarning;
    case Alert::Style::critical:
      return QStyle::SP_MessageBoxCritical;
  }
  return QStyle::SP_MessageBoxWarning;
}

// Points as Qt's device-independent pixels.
int pixels(double points, int fallback) { return points > 0 ? static_cast<int>(points) : fallback; }

QLabel* wrappedLabel(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

AlertResponse QtAlertPresenter::runModal(const Alert& alert) {
  // A dialog of our own rather than a message box: the buttons stay in the alert's order and
  // the password field sits between the texts and the buttons.
  QDialog dialog;
  dialog.setObjectName("alert");
  dialog.setWindowTitle(QString::fromStdString(alert.message));
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* icon = new QLabel(&dialog);
  icon->setPixmap(QApplication::style()->standardIcon(iconFor(alert.style)).pixmap(48, 48));
  auto* message = wrappedLabel(alert.message, &dialog);
  message->setObjectName("alertMessage");
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  auto* texts = new QVBoxLayout;
  texts->addWidget(message);
  if (!alert.informativeText.empty()) {
    auto* informative = wrappedLabel(alert.informativeText, &dialog);
    informative->setObjectName("alertInformativeText");
    texts->addWidget(informative);
  }

  QLineEdit* field = nullptr;
  if (alert.secureField) {
    field = new QLineEdit(&dialog);
    field->setObjectName("alertSecureField");
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(QString::fromStdString(alert.secureField->placeholder));
    field->setFixedSize(pixels(alert.secureField->width, 240),
                        pixels(alert.secureField->height, 24));
    // Left-aligned: a fixed-width field laid out full-width would narrow the whole text column.
    texts->addWidget(field, 0, Qt::AlignLeft);
  }

  std::vector<QPushButton*> buttons;
  std::size_t pressed = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch();
  const std::vector<std::string> titles =
      alert.buttons.empty() ? std::vector<std::string>{"好"} : alert.buttons;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    auto* button = new QPushButton(QString::fromStdString(titles[i]), &dialog);
    button->setObjectName(QString("alertButton%1").arg(i));
    QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &pressed, i] {
      pressed = i;
      dialog.accept();
    });
    buttons.push_back(button);
    buttonRow->addWidget(button);
  }
  buttons.front()->setDefault(true);

  auto* body = new QHBoxLayout;
  body->addWidget(icon, 0, Qt::AlignTop);
  body->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(body);
  layout->addLayout(buttonRow);
  dialog.setMinimumWidth(360);
  if (field) field->setFocus(Qt::OtherFocusReason);

  // Escape or the close box: as the last button, a cancel.
  const bool chosen = dialog.exec() == QDialog::Accepted;
  AlertResponse response;
  response.buttonIndex = chosen ? pressed : titles.size() - 1;
  if (field) response.fieldText = field->text().toStdString();
  return response;
}

}  // namespace orvessa
