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
class CommandListener;
class InputInterceptor;
class KioskConfig;
class KioskModeController;
class OrvessaAppState;
class PreferenceStore;
class ProtectedSettingGate;

// Start at login as the window switches it: whether it is on, turning it on (an error's
// description when that fails) and off.
struct LoginStartSwitch {
  std::function<bool()> isEnabled;
  std::function<std::optional<std::string>()> enable;
  std::function<void()> disable;
};

// What the main window and its tabs show and change. Main thread.
struct StudioContext {
  std::shared_ptr<CommandListener> listener;
  std::shared_ptr<KioskModeController> kiosk;
  // The broadcast's pictures, for the preview.
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery;
  KioskConfig& kioskConfig;
  std::shared_ptr<PreferenceStore> preferences;
  OrvessaAppState& appState;
  InputInterceptor& interceptor;
  // Every change of a setting that weakens the teacher's control goes through it.
  ProtectedSettingGate& settingsGate;
  LoginStartSwitch loginStart;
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
