#pragma once

#include <optional>
#include <string>

namespace orvessa {

// Whether the windowed program can open the display it was given. Qt ends the process (an abort,
// "Reinstalling the application may fix this problem") when it cannot, so the program asks first,
// before it makes its application object, and runs without a window instead.
namespace DisplayAccess {

// One line saying why neither the X server named by DISPLAY nor the Wayland socket named by
// WAYLAND_DISPLAY can be reached; none when one of them answers, or when QT_QPA_PLATFORM asks for
// a platform that needs neither.
std::optional<std::string> unreachableReason();

}  // namespace DisplayAccess
}  // namespace orvessa
