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
#include "node/CommandListener.h"
#include "ui/BroadcastVideoSurface.h"
#include "ui/CardFrame.h"

namespace orvessa {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QLabel* label(const QString& value, QWidget* parent, const char* name = nullptr) {
  auto* made = new QLabel(value, parent);
  made->setWordWrap(true);
  if (name) made->setObjectName(name);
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

// One status card: its title, its state in large type, a detail line.
QWidget* statusCard(const QString& title, QLabel* status, const QString& detail, QWidget* parent) {
  auto* card = new CardFrame(title, parent);
  status->setObjectName("statusValue");
  card->body()->addWidget(status);
  auto* detailLabel = label(detail, card);
  detailLabel->setObjectName("secondary");
  card->body()->addWidget(detailLabel);
  return card;
}

std::string upstreamName(const CommandListener& listener, const char* whenAbsent) {
  if (!listener.hasUpstreamConnection()) return whenAbsent;
  return listener.upstreamTeacherName().value_or("已連線");
}

}  // namespace

StreamTab::StreamTab(StudioContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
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
  viewport_->setMinimumHeight(220);

  auto* relayPage = new QWidget(viewport_);
  auto* relayLayout = new QVBoxLayout(relayPage);
  relayLayout->addStretch();
  relayLayout->addWidget(label("專屬中繼轉發模式（本機免解碼零負荷）", relayPage, "viewportTitle"),
                         0, Qt::AlignHCenter);
  relayLine_ = label({}, relayPage, "relayLine");
  relayLayout->addWidget(relayLine_, 0, Qt::AlignHCenter);
  relayLayout->addStretch();
  viewport_->addWidget(relayPage);

  surface_ = new BroadcastVideoSurface(context_.kiosk, viewport_);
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
  syncLayout->addWidget(label("正在同步教師端影像訊號與關鍵幀 (SPS/PPS)…", syncPage), 0,
                        Qt::AlignHCenter);
  syncLayout->addStretch();
  viewport_->addWidget(syncPage);

  auto* standbyPage = new QWidget(viewport_);
  auto* standbyLayout = new QVBoxLayout(standbyPage);
  standbyLayout->addStretch();
  standbyLayout->addWidget(label("等待教師端發起廣播", standbyPage, "viewportTitle"), 0,
                           Qt::AlignHCenter);
  auto* explanation = label("當教師開始課堂螢幕廣播時，畫面與聲音將自動在此呈現並同步進入課堂防護模式。",
                            standbyPage, "secondary");
  explanation->setAlignment(Qt::AlignHCenter);
  standbyLayout->addWidget(explanation);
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
  // Only a person's click switches: `refresh` sets the boxes to the listener's state without
  // emitting `clicked`. The dual-display choice is left as it is when the mode changes.
  QObject::connect(relaySwitch_, &QCheckBox::clicked, this, [this](bool checked) {
    context_.listener->setRelayMode(checked, std::nullopt);
  });
  QObject::connect(dualRoleSwitch_, &QCheckBox::clicked, this, [this](bool checked) {
    context_.listener->setRelayDualDisplay(checked);
  });
  relayCard_->body()->addWidget(relaySwitch_);
  relayCard_->body()->addWidget(dualRoleSwitch_);

  relayFigures_ = new QWidget(relayCard_);
  auto* grid = new QGridLayout(relayFigures_);
  const auto figure = [&](int column, const char* title, QLabel*& value) {
    grid->addWidget(label(title, relayFigures_, "secondary"), 0, column);
    value = label({}, relayFigures_, "figure");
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
  auto* grid = new QGridLayout(cards);
  grid->setContentsMargins(0, 0, 0, 0);
  teacherStatus_ = new QLabel(cards);
  lockStatus_ = new QLabel(cards);
  grid->addWidget(statusCard("教師端連線", teacherStatus_, "mDNS Avahi 廣播搜尋", cards), 0, 0);
  grid->addWidget(statusCard("影像硬體解碼", new QLabel("libavcodec 解碼", cards),
                             "Annex-B H.264 · SPS 自愈", cards),
                  0, 1);
  audioStatus_ = new QLabel("純畫面穩定版", cards);
  audioStatusText_ = audioStatus_->text();
  grid->addWidget(statusCard("音訊通道", audioStatus_, "Video-Only Stable", cards),
                  0, 2);
  grid->addWidget(statusCard("課堂硬鎖屏", lockStatus_, "X11 輸入獨佔 · 置頂全螢幕視窗", cards), 0, 3);
  return cards;
}

StreamTab::Viewport StreamTab::viewport() const {
  return static_cast<Viewport>(viewport_->currentIndex());
}

void StreamTab::showViewport(Viewport viewport) {
  viewport_->setCurrentIndex(static_cast<int>(viewport));
}

void StreamTab::refresh() {
  const CommandListener& listener = *context_.listener;
  const KioskModeController& kiosk = *context_.kiosk;
  const bool relay = listener.isRelayMode();
  streamState_->setText(listener.isBroadcasting() ? "LIVE 實時串流中" : "待命中");

  if (relay && !listener.isRelayDualDisplay()) {
    relayLine_->setText(text("上行：" + upstreamName(listener, "等待教師端") + " · 下游：" +
                             std::to_string(listener.relayDownstreamCount()) +
                             " 台學生機 · 已轉發視訊 " +
                             std::to_string(listener.relayForwardedVideoCount()) + " 幀"));
    showViewport(Viewport::relayNotice);
  } else if (listener.isBroadcasting() && kiosk.hasBroadcastFrame()) {
    showViewport(listener.isLocked() ? Viewport::lockedPlaceholder : Viewport::surface);
  } else if (listener.isBroadcasting()) {
    showViewport(Viewport::syncing);
  } else {
    showViewport(Viewport::standby);
  }

  relayCard_->tag()->setText(relay ? "ACTIVE" : "STANDBY");
  relaySwitch_->setChecked(relay);
  dualRoleSwitch_->setChecked(listener.isRelayDualDisplay());
  dualRoleSwitch_->setEnabled(relay);  // it matters only to a relay
  relayFigures_->setVisible(relay);
  if (relay) {
    upstreamFigure_->setText(text(upstreamName(listener, "等待中")));
    downstreamFigure_->setText(text(std::to_string(listener.relayDownstreamCount()) + " 台學生機"));
    portFigure_->setText(text(listener.localIP() + ":" + std::to_string(listener.listeningPort())));
    forwardedFigure_->setText(text(std::to_string(listener.relayForwardedVideoCount()) +
                                   " · IDR:" + std::to_string(listener.relayCachedIDRCount())));
  }

  teacherStatus_->setText(listener.connectionCount() < 1
                              ? QString("等待教師端…")
                              : text("已連線 (" + std::to_string(listener.connectionCount()) + ")"));
  // A link that is up but whose commands are refused is not a teacher in control.
  if (const auto& warning = listener.refusedCommandWarning()) {
    teacherStatus_->setText(teacherStatus_->text() + QString::fromUtf8("\n⚠️ 指令遭拒"));
    teacherStatus_->setToolTip(text(*warning));
  } else {
    teacherStatus_->setToolTip({});
  }
  if (const auto& problem = listener.audioProblem()) {
    audioStatus_->setText(QString::fromUtf8("⚠️ 無法播放"));
    audioStatus_->setToolTip(text("無法播放教師端的聲音: " + *problem));
  } else {
    audioStatus_->setText(audioStatusText_);
    audioStatus_->setToolTip({});
  }
  lockStatus_->setText(listener.isLocked() ? "全螢幕鎖定生效" : "自由待命模式");
}

}  // namespace orvessa
