// The broadcast tab follows the listener and the frame delivery: what its viewport shows, and the
// preview's picture itself.

#include <QCheckBox>
#include <QImage>
#include <QLabel>

#include "ui/BroadcastVideoSurface.h"
#include "ui/LogLineTone.h"
#include "ui/StreamTab.h"
#include "ui/StudioFixture.h"
#include "ui/ZevraStudentStudioView.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

// Each test starts from the window at its smallest size, shown and settled, so the viewport and
// labels already show the first layout before any teacher connects.
class StreamTabTest : public StudioFixture {
 protected:
  StreamTabTest() {
    window.resize(ZevraStudentStudioView::minimumWidth, ZevraStudentStudioView::minimumHeight);
    window.show();
    settle();
  }
  StreamTab& tab() { return window.streamTab(); }
  QString label(const char* name) { return window.findChild<QLabel*>(name)->text(); }

  // A member of the derived fixture, so it is built after the base constructor has created
  // `context`, and it is destroyed before the base destructor tears the node down.
  ZevraStudentStudioView window{*context};
};

TEST_F(StreamTabTest, TheViewportGoesFromStandbyToSyncToThePictureAndHidesItWhileLocked) {
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::standby);
  EXPECT_EQ(label("streamState"), "待命中");

  // The connection card counts accepted teacher links, so one link reads as one.
  auto teacher = connectTeacher();
  EXPECT_EQ(label("connectionState"), "已連線 (1)");
  receive(*teacher, CommandType::streamStart);
  EXPECT_EQ(label("streamState"), "LIVE 實時串流中");
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::syncing);

  // A 64×36 picture, mostly red. The first decoded picture after streamStart is what moves the
  // viewport from syncing to the surface.
  deliverPicture(64, 36, 200, 30, 30);
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::surface);

  // Locking hides the picture behind a placeholder but keeps it. That is why unlocking goes
  // straight back to the surface without a new delivery.
  receive(*teacher, CommandType::lock);
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::lockedPlaceholder);
  EXPECT_EQ(label("lockState"), "鎖定中");
  receive(*teacher, CommandType::unlock);
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::surface);

  // Stopping the stream also drops the held picture, so a later start shows syncing again instead
  // of a stale frame.
  receive(*teacher, CommandType::streamStop);
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::standby);
  EXPECT_EQ(tab().surface()->picture(), nullptr);
}

TEST_F(StreamTabTest, ThePreviewPaintsTheNewestPictureFittedWithItsAspectKept) {
  auto teacher = connectTeacher();
  receive(*teacher, CommandType::streamStart);
  // A blue 64×36 picture, then a red 160×90 one. Only the newest is kept, which the width and the
  // painted colour below both check.
  deliverPicture(64, 36, 0, 0, 255);
  deliverPicture(160, 90, 250, 20, 20);  // the newest is the one shown
  BroadcastVideoSurface& surface = *tab().surface();
  ASSERT_NE(surface.picture(), nullptr);
  EXPECT_EQ(surface.picture()->width(), 160);

  // The 160×90 picture fitted into the surface keeps 16:9 (about 1.778, within 0.02). It fills one
  // side exactly and is centred horizontally to within a pixel.
  const QRectF fitted = surface.pictureRect();
  EXPECT_NEAR(fitted.width() / fitted.height(), 16.0 / 9.0, 0.02);
  EXPECT_TRUE(fitted.width() == surface.width() || fitted.height() == surface.height());
  EXPECT_NEAR(fitted.center().x(), surface.width() / 2.0, 1.0);

  // Painting the widget and sampling its centre must give the red picture (250, 20, 20), not the
  // blue one delivered first.
  const QImage painted = surface.grab().toImage();
  const QColor middle = painted.pixelColor(painted.width() / 2, painted.height() / 2);
  EXPECT_GT(middle.red(), 200);
  EXPECT_LT(middle.blue(), 60);
}

TEST_F(StreamTabTest, ThePreviewOpenedMidBroadcastShowsTheCurrentPictureAtOnce) {
  auto teacher = connectTeacher();
  receive(*teacher, CommandType::streamStart);
  deliverPicture(32, 32, 10, 200, 10);
  // This surface is created after the picture arrived and shares the fixture's frame delivery. It
  // must pick up the current picture on its own, with no further delivery.
  BroadcastVideoSurface late(frameDelivery);
  late.resize(100, 100);
  late.show();
  ASSERT_NE(late.picture(), nullptr);
  EXPECT_EQ(late.picture()->width(), 32);
}

TEST_F(StreamTabTest, TheRelaySwitchesDriveTheListenerAndDualRoleOnlyInRelayMode) {
  auto* relay = window.findChild<QCheckBox*>("relaySwitch");
  auto* dualRole = window.findChild<QCheckBox*>("dualRoleSwitch");
  ASSERT_TRUE(relay && dualRole);
  // The dual-role switch stays disabled outside relay mode. Qt ignores a click on a disabled
  // checkbox, so the listener's flag must stay false.
  EXPECT_FALSE(dualRole->isEnabled());
  dualRole->click();
  EXPECT_FALSE(listener->isRelayDualDisplay()) << "a disabled switch does nothing";

  relay->click();
  settle();
  EXPECT_TRUE(listener->isRelayMode());
  EXPECT_TRUE(relay->isChecked());
  EXPECT_TRUE(dualRole->isEnabled());
  // Relay mode without dual role shows a notice in place of the stream.
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::relayNotice);

  dualRole->click();
  settle();
  EXPECT_TRUE(listener->isRelayDualDisplay());
  // With dual role the stream area comes back, in standby because no stream has started.
  EXPECT_EQ(tab().viewport(), StreamTab::Viewport::standby) << "a dual-role relay shows the stream";

  relay->click();
  settle();
  EXPECT_FALSE(listener->isRelayMode());
  EXPECT_FALSE(dualRole->isEnabled());
  EXPECT_TRUE(dualRole->isChecked()) << "leaving relay mode keeps the dual-role choice";
}

// A computer without a sound device, and a teacher whose commands the classroom gate refuses:
// the status cards say so, not only the diagnostic log.
class StreamTabWarningTest : public StudioFixture {
 protected:
  // No updater factory, and a sound-device error that the fixture turns into a soundless audio
  // output failing with that text.
  StreamTabWarningTest() : StudioFixture({}, std::string("no audio device")) {
    window.show();
    settle();
  }
  ZevraStudentStudioView window{*context};
};

TEST_F(StreamTabWarningTest, TheCardsShowASoundThatCannotPlayAndCommandsRefused) {
  StreamTab& tab = window.streamTab();
  // Before any audio link exists, the audio card carries no warning sign.
  const QString audioBefore = tab.audioStatus()->text();
  EXPECT_FALSE(audioBefore.contains(QString::fromUtf8("⚠️")));

  auto link = connectTeacher();
  // `refuse` hands the node a rejected-command line as the classroom gate would report it. The
  // teacher card must show the warning, not only the log.
  link->refuse("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Teacher");
  settle();
  EXPECT_TRUE(tab.teacherStatus()->text().contains(QString::fromUtf8("⚠️")))
      << tab.teacherStatus()->text().toStdString();
  // A command that is accepted afterwards clears the teacher card's warning.
  receive(*link, CommandType::ping);
  EXPECT_FALSE(tab.teacherStatus()->text().contains(QString::fromUtf8("⚠️")));

  auto audio = connectTeacher();
  // A second link announcing itself with the payload "audio" makes the node start playback. With
  // no sound device that fails, and the card shows the sign with the error text in its tooltip.
  receive(*audio, CommandType::hello, "audio");
  EXPECT_TRUE(tab.audioStatus()->text().contains(QString::fromUtf8("⚠️")))
      << tab.audioStatus()->text().toStdString();
  EXPECT_TRUE(tab.audioStatus()->toolTip().contains("no audio device"));

  // Both warnings stand out in the log panel as failures do.
  std::size_t warnings = 0;
  // Exactly two log lines start with the warning sign, the refusal and the audio failure, and each
  // must be given the error tone.
  for (const auto& line : listener->log().lines()) {
    if (!line.starts_with("⚠️")) continue;
    ++warnings;
    EXPECT_EQ(toneOfLogLine(line), LogLineTone::error) << line;
  }
  EXPECT_EQ(warnings, 2u);
  }

}  // namespace
