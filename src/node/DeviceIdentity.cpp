
#include "node/DeviceIdentity.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "control/PreferenceKeys.h"

namespace orvessa::DeviceIdentity {
namespace {

// A random (version 4) UUID in its canonical upper-case text form.
std::string makeUUID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The identifier only tells students apart; without the secure source any source will do.
    for (auto& byte : bytes) byte = static_cast<unsigned char>(std::rand());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

std::string deviceName(const std::optional<std::string>& studentName, const std::string& hostName) {
  if (studentName && !studentName->empty()) return *studentName;
  if (!hostName.empty()) return hostName;
  return "Mac";
}

std::string resolveDeviceID(const std::optional<std::string>& studentName,
                            PreferenceStore& preferences) {
  if (studentName && !studentName->empty()) return "sim-" + *studentName;
  if (auto stored = preferences.readText(PreferenceKeys::deviceID)) return *stored;
  std::string fresh = makeUUID();
  preferences.writeText(PreferenceKeys::deviceID, fresh);
  return fresh;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace orvessa::DeviceIdentity
