#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/StreamTier.h"
#include "node/RelayStatus.h"
#include "system/UpdateChannel.h"
#include "system/UpdateInfo.h"

namespace orvessa {

// What the window and the tray show of the node at one moment: the listener's observable fields,
// its update state and the settings in force. Each field is named as the node's `onChange` names
// it (the comment). The classroom PIN itself is not here: it stays with the process that holds
// it, and only whether one is set (and how long a search of it would take) is shown.
struct NodeState {
  std::string deviceName;                            // "deviceName"
  std::string deviceID;                              // "deviceID"
  bool isLocked = false;                             // "isLocked"
  bool isBroadcasting = false;                       // "isBroadcasting"
  int connectionCount = 0;                           // "connectionCount"
  std::optional<std::string> audioProblem;           // "audioProblem"
  std::optional<std::string> refusedCommandWarning;  // "refusedCommandWarning"
  std::string currentWiFiName;                       // "currentWiFiName"
  std::string localIP;                               // "localIP"
  bool isRelayMode = false;                          // "isRelayMode"
  bool isRelayDualDisplay = false;                   // "isRelayDualDisplay"
  RelayStatus relay;                                 // its fields' own names
  StreamTier activeStreamTier = StreamTier::primary;  // "activeStreamTier"
  std::uint16_t listeningPort = 0;                    // "listeningPort"

  // The update hooks: whether a release service is configured, and what the updater is doing.
  bool canCheckUpdate = false;                          // "canCheckUpdate"
  bool isCheckingUpdate = false;                        // "isCheckingUpdate"
  std::optional<std::string> updateCheckStatusText;     // "updateCheckStatusText"
  bool isDownloadingUpdate = false;                     // "isDownloadingUpdate"
  double updateDownloadProgress = 0;                    // "updateDownloadProgress"
  std::optional<std::string> stagedUpdateAppURL;        // "stagedUpdateAppURL"
  std::optional<UpdateInfo> updateAvailable;            // "updateAvailable"

  // The settings in force.
  bool hasAdminPassword = false;         // "hasAdminPassword"
  // A password was stored and its record has vanished: no change can be verified.
  bool adminPasswordRecordLost = false;  // "adminPasswordRecordLost"
  bool hasClassroomPIN = false;          // "hasClassroomPIN"
  std::string pinSearchEstimate;         // "pinSearchEstimate"
  bool isTLSEnabled = false;             // "isTLSEnabled"
  std::string multicastGroup;            // "multicastGroup": the group joined
  bool startAtLogin = false;             // "startAtLogin"
  // None: chosen automatically.
  std::optional<UpdateChannel> updateChannel;  // "updateChannel"

  bool operator==(const NodeState&) const = default;
};

}  // namespace orvessa
