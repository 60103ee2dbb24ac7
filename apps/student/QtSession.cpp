#include "student/QtSession.h"

#include <QApplication>
#include <QFontDatabase>
#include <QSessionManager>
#include <QWidget>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <string>

#include "control/DiagLog.h"
#include "guard/QuitGuard.h"
#include "ui/StudioTheme.h"

namespace orvessa::QtSession {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Traditional Chinese needs the Traditional glyph shapes, which fontconfig picks only when the
// font is asked for by name.
void preferTraditionalChineseFont(QApplication& application) {
  static constexpr const char* family = "Noto Sans CJK TC";
  if (!QFontDatabase::families().contains(family)) {
    DiagLog::log(std::string("字型 ") + family + " 未安裝，中文字形可能不是繁體字形");
    return;
  }
  QFont font = application.font();
  font.setFamilies({family});
  application.setFont(font);
}

// Started without a UTF-8 locale (LANG unset, as on a bare system or from some service managers),
// Qt would write the window titles' Chinese into the X properties as if it were Latin-1, so
// window managers, task lists and tools that read them show garbage. Every text of ours is
// UTF-8: the character type follows it, whatever else the caller chose.
// Qt reads the locale from the environment when it starts, so the environment is what changes.
void useUTF8CharacterType() {
  std::setlocale(LC_ALL, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  setenv(std::getenv("LC_ALL") != nullptr ? "LC_ALL" : "LC_CTYPE", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "");
}

// In a Wayland session the program runs on Qt's Wayland platform (X11 through Xwayland as the
// fallback), so its lock windows are the compositor's own and cover every output. Qt would pick
// X11 by itself wherever an X display is also named. A platform asked for explicitly stays.
void useWaylandInAWaylandSession() {
  if (!environment("QT_QPA_PLATFORM").empty()) return;
  if (environment("WAYLAND_DISPLAY").empty() || environment("XDG_SESSION_TYPE") == "x11") return;
  setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
}

}  // namespace

void prepareEnvironment() {
  useUTF8CharacterType();
  useWaylandInAWaylandSession();
}

void dress(QApplication& application) {
  QApplication::setApplicationName("orvessa-student");
  QApplication::setApplicationDisplayName("Orvessa 學生端");
  QApplication::setDesktopFileName("org.orvessa.Student");
  // The tray and the lock windows keep the program running without its window.
  QApplication::setQuitOnLastWindowClosed(false);
  preferTraditionalChineseFont(application);
  StudioTheme::apply(application);
}

bool isWayland() {
  return QGuiApplication::platformName().startsWith("wayland") ||
         environment("XDG_SESSION_TYPE") == "wayland";
}

void followSessionEnd(QApplication& application, QuitGuard& quitGuard) {
  QObject::connect(&application, &QGuiApplication::commitDataRequest,
                   [&quitGuard](QSessionManager&) {
                     quitGuard.systemIsShuttingDown(QuitOrigin::sessionEnd);
                   });
}

void raise(QWidget* window) {
  if (!window) return;
  window->showNormal();
  window->raise();
  window->activateWindow();
}

}  // namespace orvessa::QtSession
