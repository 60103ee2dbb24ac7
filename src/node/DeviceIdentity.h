#pragma once

#include <optional>
#include <string>

#include "control/PreferenceStore.h"

namespace orvessa {

// Who this student is to the teacher: the name shown and the identifier every message carries.
namespace DeviceIdentity {

// The launch option's name when given, else the computer's host name, else "Mac".
std::string deviceName(const std::optional<std::string>& studentName, const std::string& hostName);

// "sim-" + the launch option's name when given; else the stored "student.deviceID"; else a new
// upper-case UUID, stored for the next start.
std::string resolveDeviceID(const std::optional<std::string>& studentName,
                            PreferenceStore& preferences);

// The computer's host name, or empty when the system has none.
std::string hostName();

}  // namespace DeviceIdentity
}  // namespace orvessa
