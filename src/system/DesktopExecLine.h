#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "system/DesktopEntry.h"

namespace orvessa {

// Turns a desktop entry's Exec value into the argument list of the program, by the quoting and
// field-code rules of desktop entries: no shell ever sees it. We launch without files or URLs,
// so %f %F %u %U (and the deprecated %d %D %n %N %v %m) are removed; %i becomes "--icon" and the
// icon, %c the name, %k the desktop file's location, %% a percent sign.
struct DesktopExecLine {
  std::vector<std::string> arguments;
  std::string error;  // set when the Exec value is not valid; `arguments` is then empty

  static DesktopExecLine parse(std::string_view exec, const DesktopEntry& entry);
};

}  // namespace orvessa
