/*
 * Gives the whole program one look: the Fusion style, a palette built from a few colour constants,
 * and one style sheet, all set on the QApplication so windows without a parent match the main
 * window. styleSheet hands the same sheet to the main window on its own. The icon comes from a
 * compiled-in Qt resource, registered on first use, with one PNG per size.
 */
#include "ui/StudioTheme.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>

// Q_INIT_RESOURCE names a function at global scope: the built-in icons live in a static library,
// whose resource the linker would otherwise leave out.
static void initialiseIconResource() { Q_INIT_RESOURCE(orvessa_icons); }

namespace orvessa::StudioTheme {
namespace {

// One dark scheme: page, raised surface, border, text, secondary text, accent.
constexpr const char* page = "#0d1117";
constexpr const char* surface = "#161b22";
constexpr const char* control = "#21262d";
constexpr const char* text = "#e6edf3";
constexpr const char* muted = "#6e7681";
constexpr const char* accent = "#1f6feb";
constexpr const char* link = "#58a6ff";

// The sheet writes its colours as literal hex values, so changing a constant above does not change
// the sheet; both must be edited together. Many rules select by object name (studio, card,
// cardTitle, secondary and others), so a widget takes them only once given the matching
// objectName.
constexpr const char* sheet = R"(
  QWidget { color: #e6edf3; }
  QWidget#studio, QScrollArea, QScrollArea > QWidget > QWidget { background: #0d1117; }
  QDialog { background: #161b22; }
  QDialog QPushButton { min-width: 64px; }
  QFrame#card { background: #161b22; border: 1px solid #30363d; border-radius: 8px; }
  QFrame#card QLabel, QFrame#card QCheckBox { background: transparent; border: none; }
  QLabel#cardTitle, QLabel#sectionTitle { font-weight: bold; }
  QFrame#card QLabel#cardTag, QLabel#relayBadge { color: #58a6ff; border: 1px solid #58a6ff;
                                                  border-radius: 4px; padding: 1px 6px; }
  QLabel#secondary, QFrame#card QLabel#secondary { color: #8b949e; }
  QLabel#statusValue, QLabel#figure { font-size: 15px; font-weight: bold; }
  QLabel#keyCap { border: 1px solid #8b949e; border-radius: 4px; padding: 1px 6px; }
  QLabel#product { font-size: 20px; font-weight: bold; }
  QLabel#viewportTitle { font-size: 16px; font-weight: bold; }
  QStackedWidget#viewport { background: #010409; border: 1px solid #30363d; border-radius: 8px; }
  QLineEdit { background: #0d1117; border: 1px solid #30363d; border-radius: 4px; padding: 4px; }
  QPushButton, QToolButton { background: #21262d; border: 1px solid #30363d; border-radius: 6px;
                             padding: 5px 12px; }
  QPushButton:checked, QPushButton:default { background: #1f6feb; border-color: #1f6feb;
                                             color: white; }
  QPushButton:disabled, QCheckBox:disabled { color: #6e7681; }
  QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #8b949e; border-radius: 3px;
                        background: #0d1117; }
  QCheckBox::indicator:checked { background: #1f6feb; border-color: #1f6feb; }
  QCheckBox::indicator:disabled { border-color: #30363d; }
  QListWidget#logList { background: #010409; border: 1px solid #30363d; }
  QProgressBar { background: #0d1117; border: 1px solid #30363d; border-radius: 4px;
                 text-align: center; }
  QProgressBar::chunk { background: #1f6feb; border-radius: 3px; }
  QMenuBar { background: #161b22; }
  QMenuBar::item { background: transparent; padding: 2px 10px; }
  QMenuBar::item:selected, QMenuBar::item:pressed { background: #30363d; border-radius: 4px; }
  QMenu { background: #161b22; border: 1px solid #30363d; padding: 4px 0; }
  QMenu::item { background: transparent; padding: 5px 28px 5px 14px; }
  QMenu::item:selected { background: #1f6feb; color: white; }
  QMenu::item:disabled { color: #8b949e; }
  QMenu::separator { height: 1px; background: #30363d; margin: 4px 10px; }
  QToolTip { color: #e6edf3; background: #161b22; border: 1px solid #30363d; padding: 3px; }
)";

QPalette darkPalette() {
  QPalette palette;
  // Sets a role for every colour group at once; the Disabled group is then overridden for the text
  // roles below.
  const auto both = [&palette](QPalette::ColorRole role, const char* colour) {
    palette.setColor(QPalette::All, role, QColor(colour));
  };
  both(QPalette::Window, page);
  both(QPalette::WindowText, text);
  both(QPalette::Base, page);
  both(QPalette::AlternateBase, surface);
  both(QPalette::Text, text);
  both(QPalette::Button, control);
  both(QPalette::ButtonText, text);
  both(QPalette::BrightText, "#ffffff");
  both(QPalette::Highlight, accent);
  both(QPalette::HighlightedText, "#ffffff");
  both(QPalette::ToolTipBase, surface);
  both(QPalette::ToolTipText, text);
  both(QPalette::PlaceholderText, muted);
  both(QPalette::Link, link);
  // Greyed text, window text and button text take the muted colour, so disabled controls stand
  // apart from the enabled text colour.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, QColor(muted));
  }
  palette.setColor(QPalette::Disabled, QPalette::Light, QColor(page));  // no embossed shadow
  return palette;
}

}  // namespace

// The same static string that apply installs on the application.
const char* styleSheet() { return sheet; }

void apply(QApplication& application) {
  // Fusion draws with the palette as given; a desktop's own style may ignore it in places.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  QApplication::setPalette(darkPalette());
  application.setStyleSheet(sheet);
  // Windows that set no icon of their own take this one.
  QApplication::setWindowIcon(applicationIcon());
}

QIcon applicationIcon() {
  // The function-local static runs the resource registration once, on the first call, and C++
  // makes that first initialisation thread-safe; the comma expression only gives the registration
  // a value to initialise with.
  static const bool initialised = (initialiseIconResource(), true);
  (void)initialised;
  QIcon icon;
  // Each size loads its own file: 32, for example, loads the "-32.png" file at 32×32, and Qt picks
  // the closest size when it draws.
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QString(":/orvessa/icons/org.orvessa.Student-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace orvessa::StudioTheme
