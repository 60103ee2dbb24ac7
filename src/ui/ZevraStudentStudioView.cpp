/*
 * Builds the student's main window: a menu bar, a top bar with the relay badge, tab buttons, Wi-Fi
 * name and connection and lock state, a stack of four tab pages and a footer of key hints. It
 * hooks the node's and lock controller's change callbacks to refresh, which reads one NodeState
 * for the top bar and then refreshes every tab, and the destructor unhooks them. A request for the
 * advanced settings arrives through the app state's tab and opens the security page. Quitting and
 * closing are left to onQuitRequested and onCloseRequested, set by the owner.
 */
#include "ui/ZevraStudentStudioView.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <string>

#include "control/OnScreenLog.h"
#include "guard/KioskModeController.h"
#include "node/NodeView.h"
#include "ui/AboutTab.h"
#include "ui/DiagnosticsTab.h"
#include "ui/OrvessaAppState.h"
#include "ui/SecurityTab.h"
#include "ui/StreamTab.h"
#include "ui/StudioTheme.h"
#include "ui/WiFiNameText.h"

namespace orvessa {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// A tab's page inside a scroll area, so a small screen reaches every card.
QWidget* scrolled(QWidget* page, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidget(page);
  // The page takes the area's width and scrolls past its height instead of shrinking below its own
  // minimum.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  return area;
}

}  // namespace

ZevraStudentStudioView::ZevraStudentStudioView(StudioContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName("studio");
  setWindowTitle("Orvessa 學生端");
  setWindowIcon(StudioTheme::applicationIcon());
  setMinimumSize(minimumWidth, minimumHeight);
  setStyleSheet(StudioTheme::styleSheet());

  // Margins kept small: at the smallest window the broadcast tab needs every line for the preview.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 4, 16, 6);
  layout->setSpacing(6);
  auto* menuBar = new QMenuBar(this);
  windowMenu_ = menuBar->addMenu("Orvessa");
  layout->setMenuBar(menuBar);
  layout->addWidget(makeTopBar());
  tabs_ = new QStackedWidget(this);
  streamTab_ = new StreamTab(context_, tabs_);
  securityTab_ = new SecurityTab(context_, tabs_);
  diagnosticsTab_ = new DiagnosticsTab(context_, tabs_);
  aboutTab_ = new AboutTab(context_, tabs_);
  // Every tab scrolls rather than squeezing its cards over one another in a small window.
  tabs_->addWidget(scrolled(streamTab_, tabs_));
  tabs_->addWidget(scrolled(securityTab_, tabs_));
  tabs_->addWidget(scrolled(diagnosticsTab_, tabs_));
  // The About page goes in without a scroll area; each page's stack position must equal its
  // ZevraStudentTab value, because selectTab uses that value as the index.
  tabs_->addWidget(aboutTab_);
  layout->addWidget(tabs_, 1);
  layout->addWidget(makeFooter());

  // Ctrl+1 to Ctrl+4 select the tabs, in the order of their buttons.
  for (std::size_t i = 0; i < allStudentTabs.size(); ++i) {
    // The digit keys are consecutive codes, so i = 2 gives Qt::Key_3 and Ctrl+3 selects
    // allStudentTabs[2].
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | (Qt::Key_1 + static_cast<int>(i))), this);
    connect(shortcut, &QShortcut::activated, this, [this, i] { selectTab(allStudentTabs[i]); });
  }
  // The platform's standard Quit keys do nothing unless the owner has set onQuitRequested.
  auto* quit = new QShortcut(QKeySequence::Quit, this);
  connect(quit, &QShortcut::activated, this, [this] {
    if (onQuitRequested) onQuitRequested();
  });
  // Subscribing comes after all four tabs exist, since each notice's refresh touches every one;
  // the final refresh fills the labels without waiting for a change.
  subscribe();
  followTabRequests();
  selectTab(ZevraStudentTab::stream);
  refresh();
}

ZevraStudentStudioView::~ZevraStudentStudioView() {
  // The sources outlive the window: leave them nothing that points here.
  if (context_.node) {
    context_.node->onChange = nullptr;
    context_.node->onLogChanged = nullptr;
  }
  if (context_.kiosk) context_.kiosk->onObservablesChanged = nullptr;
  context_.appState.onTabChanged = nullptr;
}

QWidget* ZevraStudentStudioView::makeTopBar() {
  auto* bar = new QWidget(this);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(0, 4, 0, 4);
  auto* names = new QVBoxLayout;
  auto* product = new QLabel("Orvessa", bar);
  product->setObjectName("product");
  names->addWidget(product);
  names->addWidget(new QLabel("學生端", bar));
  layout->addLayout(names);
  relayBadge_ = new QLabel("RELAY", bar);
  relayBadge_->setObjectName("relayBadge");
  layout->addWidget(relayBadge_, 0, Qt::AlignVCenter);
  layout->addSpacing(16);
  for (std::size_t i = 0; i < allStudentTabs.size(); ++i) {
    const ZevraStudentTab tab = allStudentTabs[i];
    auto* button = new QPushButton(text(std::string(tabTitle(tab))), bar);
    button->setObjectName("tabButton");
    button->setCheckable(true);
    connect(button, &QPushButton::clicked, this, [this, tab] { selectTab(tab); });
    // tabButtons_[i] holds the button of allStudentTabs[i]; selectTab relies on that pairing to
    // check only the selected one.
    tabButtons_[i] = button;
    layout->addWidget(button);
  }
  layout->addStretch();
  wiFiName_ = new QLabel(bar);
  wiFiName_->setObjectName("wiFiName");
  wiFiName_->setToolTip("目前 Wi-Fi");
  layout->addWidget(wiFiName_);
  connectionIndicator_ = new QLabel("●", bar);
  layout->addWidget(connectionIndicator_);
  connectionState_ = new QLabel(bar);
  connectionState_->setObjectName("connectionState");
  layout->addWidget(connectionState_);
  lockIcon_ = new QLabel(bar);
  layout->addWidget(lockIcon_);
  lockState_ = new QLabel(bar);
  lockState_->setObjectName("lockState");
  layout->addWidget(lockState_);
  return bar;
}

QWidget* ZevraStudentStudioView::makeFooter() {
  auto* footer = new QWidget(this);
  auto* layout = new QHBoxLayout(footer);
  layout->setContentsMargins(0, 2, 0, 0);
  auto* motto = new QLabel("Orvessa Kiosk · 守護課堂專注", footer);
  motto->setObjectName("secondary");
  layout->addWidget(motto);
  layout->addStretch();
  for (const char* part : {"Super+Shift+U: 緊急解鎖", "•", "Ctrl+Q: 退出保護"}) {
    auto* hint = new QLabel(part, footer);
    hint->setObjectName("secondary");
    layout->addWidget(hint);
  }
  return footer;
}

void ZevraStudentStudioView::selectTab(ZevraStudentTab tab) {
  selectedTab_ = tab;
  for (std::size_t i = 0; i < allStudentTabs.size(); ++i) {
    tabButtons_[i]->setChecked(allStudentTabs[i] == tab);
  }
  tabs_->setCurrentIndex(static_cast<int>(tab));
}

void ZevraStudentStudioView::followTabRequests() {
  context_.appState.onTabChanged = [this] {
    // Only a request for the advanced tab is acted on. It opens the security page and is reset to
    // home, so it is consumed once, and any notice the reset causes stops at this check.
    if (context_.appState.tab() != OrvessaTab::advanced) return;
    selectTab(ZevraStudentTab::security);
    context_.appState.setTab(OrvessaTab::home);
  };
}

void ZevraStudentStudioView::subscribe() {
  // The argument is ignored: any change redraws the whole window.
  context_.node->onChange = [this](std::string_view) { refresh(); };
  // The log panel follows the log itself.
  context_.node->onLogChanged = [this](const std::string&, bool) { diagnosticsTab_->refreshLog(); };
  if (context_.kiosk) context_.kiosk->onObservablesChanged = [this] { refresh(); };
}

void ZevraStudentStudioView::refresh() {
  const NodeState node = context_.node->state();
  const bool relay = node.isRelayMode;
  relayBadge_->setVisible(relay);
  wiFiName_->setText(wiFiNameText(node.currentWiFiName, context_.wirelessLink()));
  const int teachers = node.connectionCount;
  if (relay) {
    connectionState_->setText(
        text("中繼運行中 (" + std::to_string(node.relay.downstreamCount) + " 下游)"));
  } else {
    connectionState_->setText(teachers < 1 ? QString("等待連線")
                                           : text("已連線 (" + std::to_string(teachers) + ")"));
  }
  // In relay mode the dot is lit by an upstream link or any downstream node (no upstream but 2
  // downstream lights it); otherwise by at least one teacher.
  const bool lit = relay ? node.relay.hasUpstreamConnection || node.relay.downstreamCount > 0
                         : teachers > 0;
  connectionIndicator_->setStyleSheet(lit ? "color: #3fb950;" : "color: #6e7681;");
  lockState_->setText(node.isLocked ? "鎖定中" : "自由");
  lockIcon_->setPixmap(QIcon::fromTheme(node.isLocked ? "changes-prevent" : "changes-allow")
                           .pixmap(16, 16));
  streamTab_->refresh();
  securityTab_->refresh();
  diagnosticsTab_->refresh();
  aboutTab_->refresh();
}

void ZevraStudentStudioView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A request made before the window existed (the tray's settings item) is honoured now.
  if (context_.appState.tab() == OrvessaTab::advanced) context_.appState.onTabChanged();
  // onFirstShown runs on the first show only.
  if (wasShown_) return;
  wasShown_ = true;
  if (onFirstShown) onFirstShown();
}

void ZevraStudentStudioView::closeEvent(QCloseEvent* event) {
  // Closing the window is a quit request unless the program says otherwise: the quit guard
  // decides.
  const auto& asked = onCloseRequested ? onCloseRequested : onQuitRequested;
  if (asked && asked()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace orvessa
