
/*
 * Derives the student's shown name and stable identifier. A launch-option name wins for both;
 * otherwise the identifier is read from preferences, or created and stored on first use.
 */
#include "node/DeviceIdentity.h"

#include <unistd.h>

#include "control/PreferenceKeys.h"
#include "control/RandomUUID.h"

namespace orvessa::DeviceIdentity {

std::string deviceName(const std::optional<std::string>& studentName, const std::string& hostName) {
  if (studentName && !studentName->empty()) return *studentName;
  if (!hostName.empty()) return hostName;
  return "Mac";
}

std::string resolveDeviceID(const std::optional<std::string>& studentName,
                            PreferenceStore& preferences) {
  if (studentName && !studentName->empty()) return "sim-" + *studentName;
  if (auto stored = preferences.readText(PreferenceKeys::deviceID)) return *stored;
  std::string fresh = randomUUID();
  preferences.writeText(PreferenceKeys::deviceID, fresh);
  return fresh;
}

std::string hostName() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace orvessa::DeviceIdentity
