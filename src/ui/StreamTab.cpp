#include "ui/StreamTab.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <string>

#include "guard/KioskModeController.h"
#include "guard/ProtectedSettingGate.h"
#include "node/NodeView.h"
#include "ui/SettingRequest.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "ui/BroadcastVideoSurface.h"
#include "ui/CardFrame.h"
#include "ui/ResultLabel.h"

namespace orvessa {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QLabel* label(const QString& value, QWidget* parent, const char* name = nullptr) {
  auto* made = new QLabel(value, parent);
  made->setWordWrap(true);
  if (name) made->setObjectName(name);
  return made;
}

// A wrapped line centred in its page: it takes the page's width and centres its text, so it
// wraps only when the page is narrower than the text (aligned in the layout instead, it would be
// squeezed to its narrowest and its lines drawn over one another).
QLabel* centred(QLabel* made) {
  made->setAlignment(Qt::AlignHCenter);
  return made;
}

QWidget* keyHint(const QStringList& keys, const QString& meaning, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  for (const auto& key : keys) {
    auto* cap = new QLabel(key, row);
    cap->setObjectName("keyCap");
    layout->addWidget(cap);
  }
  layout->addWidget(new QLabel(meaning, row));
  layout->addStretch();
  return row;
}

// One status card: its title, its state in large type, a detail line; `explanation`, in plain
// words for a technician, shows when the pointer rests on the card.
QWidget* statusCard(const QString& title, QLabel* status, const QString& detail,
                    const QString& explanation, QWidget* parent) {
  auto* card = new CardFrame(title, parent);
  card->setToolTip(explanation);
  status->setObjectName("statusValue");
  card->body()->addWidget(status);
  auto* detailLabel = label(detail, card);
  detailLabel->setObjectName("secondary");
  card->body()->addWidget(detailLabel);
  return card;
}

std::string upstreamName(const NodeState& node, const char* whenAbsent) {
  if (!node.relay.hasUpstreamConnection) return whenAbsent;
  return node.relay.upstreamTeacherName.value_or("已連線");
}

std::string flagText(bool value) { return value ? "true" : "false"; }

}  // namespace

StreamTab::StreamTab(StudioContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 0);
  auto* header = new QHBoxLayout;
  auto* title = label("課堂實時畫面接收 (STREAM VIEWPORT)", this, "sectionTitle");
  header->addWidget(title, 1);
  streamState_ = label({}, this, "streamState");
  header->addWidget(streamState_);
  layout->addLayout(header);
  layout->addWidget(makeViewport(), 1);
  layout->addWidget(makeRelayCard());
  layout->addWidget(makeStatusCards());
  refresh();
}

QWidget* StreamTab::makeViewport() {
  viewport_ = new QStackedWidget(this);
  viewport_->setObjectName("viewport");
  viewport_->setMinimumHeight(previewHeight);

  auto* relayPage = new QWidget(viewport_);
  auto* relayLayout = new QVBoxLayout(relayPage);
  relayLayout->addStretch();
  relayLayout->addWidget(
      centred(label("專屬中繼轉發模式（本機免解碼零負荷）", relayPage, "viewportTitle")));
  relayLine_ = centred(label({}, relayPage, "relayLine"));
  relayLayout->addWidget(relayLine_);
  relayLayout->addStretch();
  viewport_->addWidget(relayPage);

  surface_ = new BroadcastVideoSurface(context_.frameDelivery, viewport_);
  viewport_->addWidget(surface_);

  // The picture is on the lock windows; the preview keeps its place empty.
  viewport_->addWidget(new QWidget(viewport_));

  auto* syncPage = new QWidget(viewport_);
  auto* syncLayout = new QVBoxLayout(syncPage);
  syncLayout->addStretch();
  auto* busy = new QProgressBar(syncPage);
  busy->setRange(0, 0);
  busy->setMaximumWidth(160);
  busy->setTextVisible(false);
  syncLayout->addWidget(busy, 0, Qt::AlignHCenter);
  syncLayout->addWidget(centred(label("正在同步教師端影像訊號與關鍵幀 (SPS/PPS)…", syncPage)));
  syncLayout->addStretch();
  viewport_->addWidget(syncPage);

  auto* standbyPage = new QWidget(viewport_);
  auto* standbyLayout = new QVBoxLayout(standbyPage);
  standbyLayout->addStretch();
  standbyLayout->addWidget(centred(label("等待教師端發起廣播", standbyPage, "viewportTitle")));
  standbyLayout->addWidget(
      centred(label("當教師開始課堂螢幕廣播時，畫面與聲音將自動在此呈現並同步進入課堂防護模式。",
                    standbyPage, "secondary")));
  // Super is the key that stands for the command key on Linux keyboards; Ctrl+Q quits.
  standbyLayout->addWidget(keyHint({"Super", "⇧", "U"}, "緊急解鎖 (60s 臨時權限)", standbyPage), 0,
                           Qt::AlignHCenter);
  standbyLayout->addWidget(keyHint({"Ctrl", "Q"}, "安全退出 (需管理密碼)", standbyPage), 0,
                           Qt::AlignHCenter);
  standbyLayout->addStretch();
  viewport_->addWidget(standbyPage);
  return viewport_;
}

QWidget* StreamTab::makeRelayCard() {
  relayCard_ = new CardFrame("中繼分發引擎 (TWO-TIER RELAY NODE)", this);
  relaySwitch_ = new QCheckBox("啟用中繼節點模式 (Relay Mode)", relayCard_);
  relaySwitch_->setObjectName("relaySwitch");
  dualRoleSwitch_ = new QCheckBox("同時在本機顯示與播放 (Dual-Role)", relayCard_);
  dualRoleSwitch_->setObjectName("dualRoleSwitch");
  // Only a person's click switches: `refresh` sets the boxes to the node's state without
  // emitting `clicked`. The dual-display choice is left as it is when the mode changes.
  // With an administrator password stored, either switch asks for it first; a refusal puts the
  // box back to the mode in force and says why.
  // The box shows the click until the node answers; then the mode in force.
  const auto guarded = [this](NodeSetting setting, bool checked) {
    relayStatus_->clearResult();
    SettingRequest::send(*context_.node, context_.settingsGate,
                         SettingChange{.setting = setting, .value = flagText(checked),
                                       .adminPassword = std::nullopt},
                         this, [this](const SettingChangeAnswer& answer) {
                           if (!answer.accepted) relayStatus_->showStatus(text(answer.text));
                           refresh();
                         });
  };
  QObject::connect(relaySwitch_, &QCheckBox::clicked, this,
                   [guarded](bool checked) { guarded(NodeSetting::relayMode, checked); });
  QObject::connect(dualRoleSwitch_, &QCheckBox::clicked, this,
                   [guarded](bool checked) { guarded(NodeSetting::dualDisplay, checked); });
  // The two switches share one line, so the card leaves the preview its height.
  auto* switches = new QHBoxLayout;
  switches->addWidget(relaySwitch_);
  switches->addSpacing(24);
  switches->addWidget(dualRoleSwitch_);
  switches->addStretch();
  relayCard_->body()->addLayout(switches);
  relayStatus_ = new ResultLabel(relayCard_);
  relayStatus_->setObjectName("relayStatus");
  relayCard_->body()->addWidget(relayStatus_);

  relayFigures_ = new QWidget(relayCard_);
  relayFigures_->setObjectName("relayFigures");
  auto* grid = new QGridLayout(relayFigures_);
  grid->setContentsMargins(0, 4, 0, 0);
  grid->setVerticalSpacing(2);
  const auto figure = [&](int column, const char* title, QLabel*& value) {
    auto* name = new QLabel(title, relayFigures_);
    name->setObjectName("secondary");
    grid->addWidget(name, 0, column);
    // One line each: a wrapped figure would ask for its height only after the card is laid out.
    value = new QLabel(relayFigures_);
    value->setObjectName("figure");
    grid->addWidget(value, 1, column);
  };
  figure(0, "上行教師端", upstreamFigure_);
  figure(1, "下游分發", downstreamFigure_);
  figure(2, "監聽埠號", portFigure_);
  figure(3, "轉發統計", forwardedFigure_);
  relayCard_->body()->addWidget(relayFigures_);
  return relayCard_;
}

QWidget* StreamTab::makeStatusCards() {
  auto* cards = new QWidget(this);
  cards->setObjectName("statusCards");
  auto* grid = new QGridLayout(cards);
  grid->setContentsMargins(0, 0, 0, 0);
  teacherStatus_ = new QLabel(cards);
  lockStatus_ = new QLabel(cards);
  decodingStatus_ = new QLabel(cards);
  grid->addWidget(
      statusCard("教師端連線", teacherStatus_, "區網自動探索 (Avahi mDNS)",
                 "本機透過 Avahi（mDNS／DNS-SD）在區域網路上公布自己，教師端不需輸入 IP 就能找到"
                 "並連線。沒有執行 avahi-daemon 時，教師端仍可用 IP 位址直接連線。",
                 cards),
      0, 0);
  grid->addWidget(
      statusCard("影像硬體解碼", decodingStatus_, "Annex-B H.264 · SPS 自愈",
                 "VA-API 硬體解碼：由顯示卡解開教師端傳來的 H.264 影像，CPU 負擔最低。\n"
                 "軟體解碼（CPU）：本機沒有可用的 VA-API 裝置或驅動時，改由 CPU 解碼，畫面相同，"
                 "只是較耗電。\n"
                 "Annex-B：H.264 影像串流常用的標準格式。\n"
                 "SPS 自愈：畫面參數（SPS／PPS）遺失或損毀時，收到下一個關鍵幀就自動恢復，不需重連。",
                 cards),
      0, 1);
  audioStatus_ = new QLabel("純畫面穩定版", cards);
  audioStatusText_ = audioStatus_->text();
  grid->addWidget(statusCard("音訊通道", audioStatus_, "Video-Only Stable",
                             "教師端廣播的聲音由本機播放；聲音裝置無法開啟時，這裡顯示「無法播放」，"
                             "滑鼠停在上面可看到原因。",
                             cards),
                  0, 2);
  grid->addWidget(
      statusCard("課堂硬鎖屏", lockStatus_, "獨佔鍵盤滑鼠 · 全螢幕置頂 (X11)",
                 "鎖定時，每個螢幕都蓋上置頂的全螢幕視窗，並獨佔鍵盤與滑鼠，學生無法切換到其他程式。"
                 "這需要 X11（Xorg）桌面工作階段；Wayland 不允許程式獨佔輸入。",
                 cards),
      0, 3);
  return cards;
}

StreamTab::Viewport StreamTab::viewport() const {
  return static_cast<Viewport>(viewport_->currentIndex());
}

void StreamTab::showViewport(Viewport viewport) {
  viewport_->setCurrentIndex(static_cast<int>(viewport));
}

void StreamTab::refresh() {
  const NodeState node = context_.node->state();
  const bool relay = node.isRelayMode;
  streamState_->setText(node.isBroadcasting ? "LIVE 實時串流中" : "待命中");

  const bool relayNotice = relay && !node.isRelayDualDisplay;
  // The relay notice is two lines: the room it leaves goes to the relay card's figures.
  viewport_->setMinimumHeight(relayNotice ? relayNoticeHeight : previewHeight);
  if (relayNotice) {
    relayLine_->setText(text("上行：" + upstreamName(node, "等待教師端") + " · 下游：" +
                             std::to_string(node.relay.downstreamCount) +
                             " 台學生機 · 已轉發視訊 " +
                             std::to_string(node.relay.forwardedVideoCount) + " 幀"));
    showViewport(Viewport::relayNotice);
  } else if (node.isBroadcasting && context_.frameDelivery &&
             context_.frameDelivery->hasBroadcastFrame()) {
    showViewport(node.isLocked ? Viewport::lockedPlaceholder : Viewport::surface);
  } else if (node.isBroadcasting) {
    showViewport(Viewport::syncing);
  } else {
    showViewport(Viewport::standby);
  }

  relayCard_->tag()->setText(relay ? "ACTIVE" : "STANDBY");
  relaySwitch_->setChecked(relay);
  dualRoleSwitch_->setChecked(node.isRelayDualDisplay);
  dualRoleSwitch_->setEnabled(relay);  // it matters only to a relay
  relayFigures_->setVisible(relay);
  if (relay) {
    upstreamFigure_->setText(text(upstreamName(node, "等待中")));
    downstreamFigure_->setText(text(std::to_string(node.relay.downstreamCount) + " 台學生機"));
    portFigure_->setText(text(node.localIP + ":" + std::to_string(node.listeningPort)));
    forwardedFigure_->setText(text(std::to_string(node.relay.forwardedVideoCount) +
                                   " · IDR:" + std::to_string(node.relay.cachedIDRCount)));
  }

  teacherStatus_->setText(node.connectionCount < 1
                              ? QString("等待教師端…")
                              : text("已連線 (" + std::to_string(node.connectionCount) + ")"));
  // A link that is up but whose commands are refused is not a teacher in control.
  if (const auto& warning = node.refusedCommandWarning) {
    teacherStatus_->setText(teacherStatus_->text() + QString::fromUtf8("\n⚠️ 指令遭拒"));
    teacherStatus_->setToolTip(text(*warning));
  } else {
    teacherStatus_->setToolTip({});
  }
  if (const auto& problem = node.audioProblem) {
    audioStatus_->setText(QString::fromUtf8("⚠️ 無法播放"));
    audioStatus_->setToolTip(text("無法播放教師端的聲音: " + *problem));
  } else {
    audioStatus_->setText(audioStatusText_);
    audioStatus_->setToolTip({});
  }
  lockStatus_->setText(node.isLocked ? "全螢幕鎖定生效" : "自由待命模式");
  switch (context_.videoDecoding ? context_.videoDecoding() : VideoDecoding::none) {
    case VideoDecoding::none:
      decodingStatus_->setText("尚未開始解碼");
      break;
    case VideoDecoding::software:
      decodingStatus_->setText("軟體解碼（CPU）");
      break;
    case VideoDecoding::hardware:
      decodingStatus_->setText("VA-API 硬體解碼");
      break;
  }
}

}  // namespace orvessa
