#include "ui/AboutTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "ui/CardFrame.h"

namespace orvessa {

AboutTab::AboutTab(StudioContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel("Orvessa 學生端", this);
  title->setObjectName("aboutTitle");
  layout->addWidget(title);
  auto* version = new QLabel(QString("v%1 · Native Linux Classroom Receiver").arg(ORVESSA_VERSION), this);
  version->setObjectName("secondary");
  layout->addWidget(version);

  auto* card = new CardFrame("軟體更新", this);
  auto* check = new QPushButton("檢查更新", card);
  check->setObjectName("checkUpdate");
  check->setIcon(QIcon::fromTheme("view-refresh"));
  check->setEnabled(false);
  check->setToolTip("此版本未設定更新來源");
  card->body()->addWidget(check, 0, Qt::AlignLeft);
  auto* channels = new QHBoxLayout;
  stableButton_ = new QPushButton(stableTitle, card);
  stableButton_->setObjectName("stableChannel");
  previewButton_ = new QPushButton(previewTitle, card);
  previewButton_->setObjectName("previewChannel");
  for (auto* button : {stableButton_, previewButton_}) {
    button->setCheckable(true);
    channels->addWidget(button);
  }
  channels->addStretch();
  card->body()->addLayout(channels);
  connect(stableButton_, &QPushButton::clicked, this, [this] { chooseChannel(false); });
  connect(previewButton_, &QPushButton::clicked, this, [this] { chooseChannel(true); });
  layout->addWidget(card);
  layout->addStretch();

  const auto stored = context_.preferences->readText(PreferenceKeys::updateChannel);
  updateChannel_ = stored == "preview" ? previewTitle : stableTitle;
  refresh();
}

void AboutTab::refresh() {
  stableButton_->setChecked(updateChannel_.contains("Stable"));
  previewButton_->setChecked(updateChannel_.contains("Beta"));
}

void AboutTab::chooseChannel(bool preview) {
  updateChannel_ = preview ? previewTitle : stableTitle;
  context_.preferences->write(PreferenceKeys::updateChannel,
                              PreferenceValue::text(preview ? "preview" : "stable"));
  refresh();
}

}  // namespace orvessa
