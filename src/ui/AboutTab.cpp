/*
 * Builds the about tab's widgets once and wires each button to a node request or to chooseChannel.
 * All showing, hiding and checking is left to refresh, which reads a fresh NodeState snapshot each
 * time it runs. The chosen channel lives in updateChannel_ as one of the two title strings, and
 * refresh derives both channel buttons' checked state from it, so the buttons hold no state of
 * their own. A channel change goes through SettingRequest, and updateChannel_ moves to the new
 * title only when the answer accepts it, or at once when the stored channel already matches.
 */
#include "ui/AboutTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "node/NodeView.h"
#include "ui/CardFrame.h"
#include "ui/ResultLabel.h"
#include "ui/SettingRequest.h"

namespace orvessa {
namespace {

// Turns a node string into label text; fromStdString reads the bytes as UTF-8.
QString text(const std::string& value) { return QString::fromStdString(value); }

// Makes a parented button and sets an object name on it.
QPushButton* namedButton(const char* title, const char* name, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setObjectName(name);
  return button;
}

}  // namespace

AboutTab::AboutTab(StudioContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel("Orvessa 學生端", this);
  title->setObjectName("aboutTitle");
  layout->addWidget(title);
  auto* version = new QLabel(QString("v%1 · Native Linux Classroom Receiver").arg(ORVESSA_VERSION), this);
  version->setObjectName("secondary");
  layout->addWidget(version);

  auto* card = new CardFrame("軟體更新", this);
  checkButton_ = namedButton("檢查更新", "checkUpdate", card);
  checkButton_->setIcon(QIcon::fromTheme("view-refresh"));
  card->body()->addWidget(checkButton_, 0, Qt::AlignLeft);
  auto* channels = new QHBoxLayout;
  stableButton_ = namedButton(stableTitle, "stableChannel", card);
  previewButton_ = namedButton(previewTitle, "previewChannel", card);
  // The two buttons are checkable but not exclusive. Whenever refresh runs, it sets them from
  // updateChannel_, which undoes Qt's own toggle when a click is refused.
  for (auto* button : {stableButton_, previewButton_}) {
    button->setCheckable(true);
    channels->addWidget(button);
  }
  channels->addStretch();
  card->body()->addLayout(channels);
  channelStatus_ = new ResultLabel(card);
  channelStatus_->setObjectName("channelStatus");
  card->body()->addWidget(channelStatus_);
  availableLine_ = new QLabel(card);
  availableLine_->setObjectName("updateAvailable");
  card->body()->addWidget(availableLine_);
  restartButton_ = namedButton("立即重啟完成更新", "restartUpdate", card);
  downloadButton_ = namedButton("一鍵自動更新（重啟即可，無需手動重裝）", "downloadUpdate", card);
  downloadProgress_ = new QProgressBar(card);
  downloadProgress_->setObjectName("downloadProgress");
  downloadProgress_->setRange(0, 100);
  card->body()->addWidget(restartButton_, 0, Qt::AlignLeft);
  card->body()->addWidget(downloadButton_, 0, Qt::AlignLeft);
  card->body()->addWidget(downloadProgress_);
  statusLine_ = new QLabel(card);
  statusLine_->setObjectName("updateStatus");
  statusLine_->setWordWrap(true);
  statusLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  card->body()->addWidget(statusLine_);

  // The check button refreshes right after asking, so it shows the checking label and disabled
  // state as soon as the node reports isCheckingUpdate.
  connect(checkButton_, &QPushButton::clicked, this, [this] {
    context_.node->perform(NodeRequest::checkForUpdates);
    refresh();
  });
  connect(downloadButton_, &QPushButton::clicked, this,
          [this] { context_.node->perform(NodeRequest::startInPlaceUpdate); });
  connect(restartButton_, &QPushButton::clicked, this,
          [this] { context_.node->perform(NodeRequest::restartAndApplyUpdate); });
  connect(stableButton_, &QPushButton::clicked, this, [this] { chooseChannel(false); });
  connect(previewButton_, &QPushButton::clicked, this, [this] { chooseChannel(true); });
  layout->addWidget(card);
  layout->addStretch();

  // The stored channel picks the starting title. Anything but preview, including no stored
  // channel, starts on the stable button.
  const auto stored = context_.node->state().updateChannel;
  updateChannel_ = stored == UpdateChannel::preview ? previewTitle : stableTitle;
  refresh();
}

void AboutTab::refresh() {
  // This matches the word inside each title ("Stable" in stableTitle, "Beta" in previewTitle). A
  // renamed title must keep its word, or its button is never checked.
  stableButton_->setChecked(updateChannel_.contains("Stable"));
  previewButton_->setChecked(updateChannel_.contains("Beta"));

  const NodeState node = context_.node->state();
  const bool canCheck = node.canCheckUpdate;
  const bool checking = node.isCheckingUpdate;
  // A check is offered only when the build has an update source and no check is running. The
  // tooltip appears only when there is no source.
  checkButton_->setEnabled(canCheck && !checking);
  checkButton_->setText(checking ? "檢查中…" : "檢查更新");
  checkButton_->setToolTip(canCheck ? QString() : QString("此版本未設定更新來源"));

  const std::optional<UpdateInfo>& available = node.updateAvailable;
  // Once a release is available, the card is in exactly one of three states: staged shows the
  // restart button, downloading shows the progress bar, and anything else shows the download
  // button. For example, an available release with no staged app URL and isDownloadingUpdate true
  // shows only the bar. With nothing available, all three stay hidden.
  const bool staged = available && node.stagedUpdateAppURL.has_value();
  const bool downloading = available && !staged && node.isDownloadingUpdate;
  availableLine_->setVisible(available.has_value());
  if (available) availableLine_->setText(text("發現新版本（" + available->version + "）"));
  restartButton_->setVisible(staged);
  downloadProgress_->setVisible(downloading);
  downloadButton_->setVisible(available && !staged && !downloading);
  // The progress is taken as a fraction, scaled to the bar's 0–100 range and truncated, so 0.456
  // shows 45.
  if (downloading) downloadProgress_->setValue(static_cast<int>(node.updateDownloadProgress * 100));

  const std::optional<std::string>& status = node.updateCheckStatusText;
  // A status text from the node wins over the built-in downloading text. With neither, the text is
  // empty and the line is hidden.
  const QString statusText = status ? text(*status) : downloading ? "正在下載..." : QString();
  statusLine_->setText(statusText);
  statusLine_->setVisible(!statusText.isEmpty());
}

void AboutTab::chooseChannel(bool preview) {
  // Clearing the last refusal first keeps an old reason from sitting beside a new attempt.
  channelStatus_->clearResult();
  const QString chosen = preview ? previewTitle : stableTitle;
  const UpdateChannel channel = preview ? UpdateChannel::preview : UpdateChannel::stable;
  // Pressing the channel already stored changes nothing, so it asks for nothing. (While none is
  // stored the channel is chosen automatically, and naming one is a change.)
  if (context_.node->state().updateChannel == channel) {
    updateChannel_ = chosen;
    refresh();
    return;
  }
  // The node receives the channel's raw string form with no admin password. The answer arrives
  // through the callback below.
  SettingRequest::send(*context_.node, context_.settingsGate,
                       SettingChange{.setting = NodeSetting::updateChannel,
                                     .value = std::string(rawValue(channel)),
                                     .adminPassword = std::nullopt},
                       this, [this, chosen](const SettingChangeAnswer& answer) {
                         // Only an accepted answer moves the title. A refused one keeps the old
                         // title and shows the node's reason. In both cases refresh then re-checks
                         // the buttons to match the title that stands.
                         if (answer.accepted) {
                           updateChannel_ = chosen;
                         } else {
                           channelStatus_->showStatus(text(answer.text));
                         }
                         refresh();
                       });
}

}  // namespace orvessa
