#pragma once

#include <QString>
#include <string>

#include "system/WirelessLink.h"

namespace orvessa {

// What the window shows for the current Wi-Fi: the network's name, or, when the platform knows
// none (the listener then holds the placeholder "Wi-Fi"), whether the computer has no Wi-Fi, has
// it switched off or unjoined, or is on a network whose name cannot be read.
QString wiFiNameText(const std::string& currentWiFiName, WirelessLink link);

}  // namespace orvessa
