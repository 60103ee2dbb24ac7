// What a person sees of the window at its smallest size, painted by Qt's offscreen platform: the
// preview and the cards do not cover each other, menus and dialogs are as dark and as readable
// as the window, and the window and the tray have the program's icon.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <map>

#include "guard/Alert.h"
#include "platform/qt/QtAlertPresenter.h"
#include "system/WiFiMonitor.h"
#include "guard/QuitGuard.h"
#include "ui/BroadcastVideoSurface.h"
#include "ui/DiagnosticsTab.h"
#include "guard/LocalQuitApproval.h"
#include "ui/MenuBarManager.h"
#include "ui/SecurityTab.h"
#include "ui/StreamTab.h"
#include "ui/StudentAppDelegate.h"
#include "ui/StudioFixture.h"
#include "ui/StudioTheme.h"
#include "ui/ZevraStudentStudioView.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

double luminance(const QColor& colour) {
  const auto linear = [](double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
         0.0722 * linear(colour.blueF());
}

// The most common colour of a painted widget (its background), and the contrast of the colour
// that stands out most from it (its text): the contrast ratio of the web's accessibility rules,
// where 4.5 is the least for body text.
struct Legibility {
  QColor background;
  double contrast = 1;
};

Legibility legibilityOf(const QImage& image) {
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  }
  const QRgb background =
      std::max_element(counts.begin(), counts.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; })
          ->first;
  Legibility result{QColor(background), 1};
  const double backgroundLuminance = luminance(result.background);
  for (const auto& [colour, count] : counts) {
    if (count < 4) continue;  // a stray pixel of an edge is not text
    const double other = luminance(QColor(colour));
    const double ratio = (std::max(other, backgroundLuminance) + 0.05) /
                         (std::min(other, backgroundLuminance) + 0.05);
    result.contrast = std::max(result.contrast, ratio);
  }
  return result;
}

QRect inWindow(const QWidget& widget, const QWidget& window) {
  return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

// No widget under `root` shown smaller than it needs: a squeezed layout draws its lines over one
// another. Names the first one that is.
std::string firstSqueezed(const QWidget& root) {
  for (const QWidget* child : root.findChildren<QWidget*>()) {
    if (!child->isVisibleTo(&root)) continue;
    if (!qobject_cast<const QLabel*>(child) && !qobject_cast<const QAbstractButton*>(child)) {
      continue;
    }
    const auto* wrapped = qobject_cast<const QLabel*>(child);
    // A wrapped line needs the height of its text at its width, which is more than its minimum
    // when it is laid out narrower than its text.
    const int needed = wrapped && wrapped->wordWrap() ? wrapped->heightForWidth(child->width())
                                                      : child->minimumSizeHint().height();
    if (child->height() < needed) {
      const auto* label = qobject_cast<const QLabel*>(child);
      const auto* button = qobject_cast<const QAbstractButton*>(child);
      return (label ? label->text() : button->text()).toStdString() + " is " +
             std::to_string(child->height()) + " px high, needs " + std::to_string(needed);
    }
  }
  return {};
}

bool scrollBarShown(const QWidget& page) {
  for (const QWidget* up = &page; up; up = up->parentWidget()) {
    if (const auto* area = qobject_cast<const QScrollArea*>(up)) {
      return area->verticalScrollBar()->isVisible();
    }
  }
  return false;
}

class StudioLookTest : public StudioFixture {
 protected:
  StudioLookTest() {
    window.onFirstShown = [this] { delegate.attach(node, appState); };
    window.resize(ZevraStudentStudioView::minimumWidth, ZevraStudentStudioView::minimumHeight);
    window.show();
    settle();
  }

  QWidget& named(const char* name) {
    auto* found = window.findChild<QWidget*>(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }

  // A changed line asks its parents for room one level per pass of the event loop.
  void settleLayout() {
    for (int pass = 0; pass < 8; ++pass) settle();
  }
  QWidget& relayCard() { return *named("relaySwitch").parentWidget(); }

  MenuBarManager menuBar;
  LocalQuitApproval quitApproval{quitGuard, passwordCheck};
  StudentAppDelegate delegate{{
      .quitGuard = quitGuard,
      .quitApproval = quitApproval,
      .menuBar = menuBar,
      .terminate = [] {},
      .showMainWindow = [] {},
      .watchPowerOff = {},
      .settingsGate = settingsGate,
  }};
  ZevraStudentStudioView window{*context};
};

TEST_F(StudioLookTest, ThePreviewAtTheSmallestWindowIsWhollyAboveTheRelayCard) {
  auto teacher = connectTeacher();
  receive(*teacher, CommandType::streamStart);
  deliverPicture(160, 90, 250, 20, 20);
  ASSERT_EQ(window.streamTab().viewport(), StreamTab::Viewport::surface);

  const QRect preview = inWindow(*window.streamTab().surface(), window);
  const QRect card = inWindow(relayCard(), window);
  const QRect statusCards = inWindow(named("statusCards"), window);
  EXPECT_LE(preview.bottom(), card.top()) << "the relay card covers the preview's bottom";
  EXPECT_LE(card.bottom(), statusCards.top());
  // A picture still worth watching: a 16:9 picture fitted in at least 200 px of height.
  EXPECT_GE(window.streamTab().surface()->pictureRect().height(), 200);
  EXPECT_EQ(firstSqueezed(window.streamTab()), "");
  // All of it in sight: nothing to scroll to in the smallest window.
  EXPECT_FALSE(scrollBarShown(window.streamTab()));
}

TEST_F(StudioLookTest, TheRelayCardInRelayModeShowsEveryLineAtItsFullHeight) {
  listener->setRelayMode(true, std::nullopt);
  settleLayout();
  QWidget& card = relayCard();
  ASSERT_TRUE(card.findChild<QWidget*>("relayFigures")->isVisible());
  EXPECT_GE(card.height(), card.minimumSizeHint().height());
  EXPECT_EQ(firstSqueezed(window.streamTab()), "");

  // No two of its lines share pixels.
  std::vector<QRect> lines;
  for (const QWidget* child : card.findChildren<QWidget*>()) {
    if (!child->isVisible() || !(qobject_cast<const QLabel*>(child) || qobject_cast<const QCheckBox*>(child))) {
      continue;
    }
    lines.push_back(inWindow(*child, window));
  }
  for (std::size_t a = 0; a < lines.size(); ++a) {
    for (std::size_t b = a + 1; b < lines.size(); ++b) {
      EXPECT_FALSE(lines[a].intersects(lines[b])) << "line " << a << " overlaps line " << b;
    }
  }
}

TEST_F(StudioLookTest, TheWindowsOwnMenuIsDarkAndReadable) {
  QMenu& menu = window.windowMenu();
  menuBar.menuNeedsUpdate(menu);
  ASSERT_FALSE(menu.actions().isEmpty());
  const Legibility look = legibilityOf(menu.grab().toImage());
  EXPECT_LT(luminance(look.background), 0.05) << look.background.name().toStdString();
  EXPECT_GE(look.contrast, 7.0);
}

TEST_F(StudioLookTest, TheTrayMenuAndDialogsTakeTheWindowsDarkPaletteAndStayReadable) {
  StudioTheme::apply(application);
  ASSERT_NE(menuBar.statusMenu(), nullptr);
  menuBar.menuNeedsUpdate(*menuBar.statusMenu());
  const Legibility tray = legibilityOf(menuBar.statusMenu()->grab().toImage());
  EXPECT_LT(luminance(tray.background), 0.05) << tray.background.name().toStdString();
  EXPECT_GE(tray.contrast, 7.0);

  // The quit guard's password prompt, as the program shows it: the whole of it dark, and its
  // message (not only its icon) readable on it.
  Legibility dialog;
  Legibility message;
  QTimer::singleShot(0, [&dialog, &message] {
    QWidget* shown = QApplication::activeModalWidget();
    ASSERT_NE(shown, nullptr);
    dialog = legibilityOf(shown->grab().toImage());
    message = legibilityOf(shown->findChild<QWidget*>("alertInformativeText")->grab().toImage());
    shown->close();
  });
  QtAlertPresenter().runModal(Alert{.style = Alert::Style::warning,
                                    .message = "要退出 Orvessa 學生端嗎？",
                                    .informativeText = "請輸入管理員密碼以退出。",
                                    .buttons = {"退出", "取消"},
                                    .secureField = Alert::SecureTextField{"管理員密碼", 240, 24}});
  EXPECT_LT(luminance(dialog.background), 0.05) << dialog.background.name().toStdString();
  EXPECT_LT(luminance(message.background), 0.05);
  EXPECT_GE(message.contrast, 7.0);
}

TEST_F(StudioLookTest, TheWindowAndTheTrayHaveTheProgramsIconWithNoIconTheme) {
  // As on a bare window manager: no theme to look names up in.
  QIcon::setThemeName("no-such-theme");
  QIcon::setThemeSearchPaths({});
  StudioTheme::apply(application);
  for (const QIcon& icon : {window.windowIcon(), menuBar.statusIcon(), QApplication::windowIcon()}) {
    ASSERT_FALSE(icon.isNull());
    const QImage painted = icon.pixmap(32, 32).toImage();
    ASSERT_FALSE(painted.isNull());
    // Something is drawn: the middle of the screen on the monitor is opaque.
    EXPECT_EQ(qAlpha(painted.pixel(16, 14)), 255);
  }
}

}  // namespace

namespace {

// The Wi-Fi the window names: the network's name when there is one; otherwise why there is none,
// never the bare placeholder "Wi-Fi".
TEST_F(StudioLookTest, WithoutANetworkNameTheWindowSaysWhetherThereIsAnyWiFi) {
  const std::pair<WirelessLink, const char*> cases[] = {
      {WirelessLink::absent, "本機沒有 Wi-Fi"},
      {WirelessLink::down, "Wi-Fi 未連線"},
      {WirelessLink::up, "Wi-Fi（名稱不明）"},
  };
  for (const auto& [link, expected] : cases) {
    context->wirelessLink = [link = link] { return link; };
    listener->wiFiChanged(WiFiMonitor::placeholderName);
    settle();
    EXPECT_EQ(window.findChild<QLabel*>("wiFiName")->text().toStdString(), expected);
    EXPECT_EQ(window.diagnosticsTab().wiFiNameShown().toStdString(), expected);
  }
  listener->wiFiChanged("Classroom-5G");
  settle();
  EXPECT_EQ(window.findChild<QLabel*>("wiFiName")->text(), "Classroom-5G");
  EXPECT_EQ(window.diagnosticsTab().wiFiNameShown(), "Classroom-5G");
}

}  // namespace

namespace {

// The hint of the quit refused for want of a password leads to the place that sets one: its
// first 「…」 is a tab of the window, its second the title of a card on that tab.
TEST_F(StudioLookTest, TheQuitHintNamesTheTabAndCardWhereThePasswordIsSet) {
  const QString hint = QString::fromUtf8(QuitGuard::notConfiguredHint);
  QStringList named;
  const QRegularExpression quoted("「([^」]+)」");
  for (auto match = quoted.globalMatch(hint); match.hasNext();) named << match.next().captured(1);
  ASSERT_GE(named.size(), 2) << hint.toStdString();

  const auto* tab = std::find_if(allStudentTabs.begin(), allStudentTabs.end(), [&](auto candidate) {
    return QString::fromUtf8(tabTitle(candidate).data(), tabTitle(candidate).size()) == named[0];
  });
  ASSERT_NE(tab, allStudentTabs.end()) << named[0].toStdString() << " is no tab of the window";
  window.selectTab(*tab);
  ASSERT_EQ(*tab, ZevraStudentTab::security);
  QStringList cardTitles;
  for (const QLabel* title : window.securityTab().findChildren<QLabel*>("cardTitle")) {
    cardTitles << title->text();
  }
  EXPECT_TRUE(std::any_of(cardTitles.begin(), cardTitles.end(),
                          [&](const QString& title) { return title.startsWith(named[1]); }))
      << named[1].toStdString() << " is no card of that tab: " << cardTitles.join(", ").toStdString();
}

}  // namespace

namespace {

// The decoding card says whether the graphics hardware decodes or the CPU does.
TEST_F(StudioLookTest, TheDecodingCardSaysHardwareOrSoftware) {
  const std::pair<VideoDecoding, const char*> cases[] = {
      {VideoDecoding::none, "尚未開始解碼"},
      {VideoDecoding::software, "軟體解碼（CPU）"},
      {VideoDecoding::hardware, "VA-API 硬體解碼"},
  };
  for (const auto& [decoding, expected] : cases) {
    context->videoDecoding = [decoding = decoding] { return decoding; };
    window.refresh();
    const QLabel* status = window.streamTab().decodingStatus();
    EXPECT_EQ(status->text().toStdString(), expected);
    // The card's jargon is explained where it is shown.
    EXPECT_TRUE(status->parentWidget()->toolTip().contains("Annex-B"));
  }
}

}  // namespace
