#pragma once

namespace orvessa {

// What the tray menu asks of the main window: nothing (`home`) or its settings (`advanced`).
enum class OrvessaTab { home, advanced };

}  // namespace orvessa
