/*
 * Turns the stored Wi-Fi name into the window's text: a real name passes unchanged, the
 * placeholder becomes a phrase chosen by the link state.
 */
#include "ui/WiFiNameText.h"

#include "system/WiFiMonitor.h"

namespace orvessa {

QString wiFiNameText(const std::string& currentWiFiName, WirelessLink link) {
  if (currentWiFiName != WiFiMonitor::placeholderName) return QString::fromStdString(currentWiFiName);
  switch (link) {
    case WirelessLink::absent:
      return "本機沒有 Wi-Fi";
    case WirelessLink::down:
      return "Wi-Fi 未連線";
    case WirelessLink::up:
      return "Wi-Fi（名稱不明）";
  }
  // Reached only for a link value outside the three cases; the placeholder itself is shown.
  return QString::fromStdString(currentWiFiName);
}

}  // namespace orvessa
