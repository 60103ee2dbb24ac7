// The teacher's launch payload picks a desktop file, whose text then becomes an argument list:
// any bytes go through the ID check, the desktop-file parser and the Exec-line parser. An ID the
// check accepts never leaves the application folder; an Exec line either becomes a non-empty
// argument list or is refused with a reason, never both and never neither.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/AppLauncher.h"
#include "system/DesktopEntry.h"
#include "system/DesktopExecLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (orvessa::AppLauncher::isDesktopFileID(text)) {
    if (text.find('/') != std::string_view::npos || text.find("..") != std::string_view::npos ||
        text.empty()) {
      std::abort();
    }
  }

  const auto entry = orvessa::DesktopEntry::parse(text, "/usr/share/applications/x.desktop");
  if (entry) {
    const auto line = orvessa::DesktopExecLine::parse(entry->exec, *entry);
    if (line.error.empty() == line.arguments.empty()) std::abort();
  }
  // The same bytes as an Exec value on their own.
  orvessa::DesktopEntry plain;
  plain.name = "Name";
  plain.icon = "icon";
  const auto line = orvessa::DesktopExecLine::parse(text, plain);
  if (line.error.empty() == line.arguments.empty()) std::abort();
  return 0;
}
