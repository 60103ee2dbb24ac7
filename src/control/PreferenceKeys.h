#pragma once

// Every key of the preference store. The brand word in three of them is part of the key text.
namespace orvessa::PreferenceKeys {

inline constexpr const char* classroomPIN = "orvessa.classroom.pin";
inline constexpr const char* transportTLS = "orvessa.transport.tls";
inline constexpr const char* deviceID = "student.deviceID";
inline constexpr const char* multicastGroup = "orvessa.multicast.group";
inline constexpr const char* adminPasswordHash = "kiosk.adminPasswordHash";
inline constexpr const char* adminPasswordSalt = "kiosk.adminPasswordSalt";
inline constexpr const char* lockPersisted = "kiosk.lockPersisted";
inline constexpr const char* updateChannel = "orvessa.updateChannel";

}  // namespace orvessa::PreferenceKeys
