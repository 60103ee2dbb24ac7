#pragma once

namespace orvessa {

// Window-system notifications the kiosk lock listens to while it is in force.
enum class WindowEvent {
  // Screens were added, removed or changed their frames.
  screenParametersChanged,
  // Another application became the active one.
  applicationResignedActive,
};

}  // namespace orvessa
