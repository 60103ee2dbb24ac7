#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "packets/Bytes.h"

namespace orvessa {

// A message of the local channel between the service and its session agent that is not a
// classroom command: what the agent must show (the lock and the node's state), what the session
// must do (launch, wipe, brightness, keep-awake), and the person's requests the service decides
// on (an unlock attempt, a settings change). It travels after the "ORVC" magic as a JSON object
// of a "kind" and flat text fields, so either end reads what it knows and ignores the rest.
//
// The agent is untrusted: the service treats every field it sends as a request, checks it, and
// answers; nothing here carries the classroom PIN or the admin password's hash.
struct AgentControlMessage {
  enum class Kind {
    // service → agent
    state,              // the node's and the lock's observable fields, whole, on every change
    logLine,            // "line": one on-screen log line; "cleared" true: the log was emptied
    launchApplication,  // "applicationID"
    wipeUserFolders,    // "request": answered by wipeReport
    setBrightness,      // "level": 0...1
    keepAwake,          // "engaged": true / false
    settingResult,      // "request", "accepted", "text": the answer to changeSetting
    // agent → service
    emergencyUnlock,  // the hotkey or the lock screen's button
    submitUnlock,     // "password"; answered by the next state
    wipeReport,       // "request", "report"
    changeSetting,    // "request", "setting", "value", "adminPassword"
    keyframeNeeded,   // the agent's decoder cannot go on without a keyframe
    nodeRequest,      // "action": clearLog, checkForUpdates, startInPlaceUpdate, restartAndApplyUpdate
    // service → agent
    guardKey,  // "code", "value": a key event the input guard holds (evdev code; 0 up, 1 down, 2 repeat)
    // agent ↔ service
    quitRequest,      // agent → service: "request", "adminPassword" (absent: none typed)
    quitResult,       // service → agent: "request", "accepted", "text": the answer to quitRequest
  };

  Kind kind = Kind::state;
  std::map<std::string, std::string> fields;

  AgentControlMessage() = default;
  AgentControlMessage(Kind kind, std::map<std::string, std::string> fields = {});

  // The text of `key`; empty when absent.
  std::string text(const std::string& key) const;
  bool flag(const std::string& key) const;  // "true" only
  void setFlag(const std::string& key, bool value);

  // The body that follows the magic.
  Bytes encoded() const;
  // None for anything but a JSON object with a known "kind" whose other members are all text.
  static std::optional<AgentControlMessage> decode(ByteView body);

  static std::string_view name(Kind kind);
  static std::optional<Kind> kindNamed(std::string_view name);
};

}  // namespace orvessa
