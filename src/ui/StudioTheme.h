#pragma once

#include <QIcon>

class QApplication;

namespace orvessa {

// The look the whole windowed program shares: the main window's dark colours, also for what Qt
// draws outside the window (alerts, the tray menu, tooltips), and the program's icon, which is
// built into the program so it never depends on an icon theme or on Qt's SVG plugin. Main thread.
namespace StudioTheme {

// The style sheet of the main window and its tabs, menus included.
const char* styleSheet();

// Gives `application` the dark palette and style sheet and the program's icon, so windows
// without a parent (alerts, the tray menu) look like the main window.
void apply(QApplication& application);

// The program's icon at every size it is drawn.
QIcon applicationIcon();

}  // namespace StudioTheme

}  // namespace orvessa
