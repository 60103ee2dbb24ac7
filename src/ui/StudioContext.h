#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "playback/VideoDecoding.h"
#include "system/WiFiMonitor.h"
#include "system/WirelessLink.h"

namespace orvessa {

class BroadcastFrameDelivery;
class InputInterceptor;
class KioskModeController;
class NodeView;
class OrvessaAppState;
class ProtectedSettingGate;

// What the main window and its tabs show and change. Main thread.
struct StudioContext {
  // The node, in this process or in the service: what it shows, and where settings are asked.
  std::shared_ptr<NodeView> node;
  // The lock controller of this process; none where the lock is the service's.
  std::shared_ptr<KioskModeController> kiosk;
  // The broadcast's pictures, for the preview.
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery;
  OrvessaAppState& appState;
  InputInterceptor& interceptor;
  // Every change of a setting that weakens the teacher's control goes through it.
  ProtectedSettingGate& settingsGate;
  // The session lets the lock grab keyboard and pointer (an X11 session): the Linux side of the
  // permission the lock's input interception needs.
  bool inputGrabAvailable = false;
  // Whether the computer has Wi-Fi at all, for the window to say so when no network name is
  // known.
  std::function<WirelessLink()> wirelessLink = [] { return WiFiMonitor::wirelessLink(); };
  // How the broadcast's pictures are decoded (the video pipeline's answer); none: not known.
  std::function<VideoDecoding()> videoDecoding;
};

}  // namespace orvessa
