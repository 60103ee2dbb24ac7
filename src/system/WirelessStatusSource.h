#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvessa {

// The platform's view of the wireless network (on Linux, NetworkManager).
class WirelessStatusSource {
 public:
  virtual ~WirelessStatusSource() = default;

  // The name of the Wi-Fi network the computer is on now, as the platform reports it; none when
  // there is none or the platform cannot tell.
  virtual std::optional<std::string> currentNetworkName() = 0;

  // Calls `onChange` on a thread of the platform's whenever the wireless connection may have
  // changed, until `stopWatching`. Without a platform service, it simply never calls.
  virtual void watch(std::function<void()> onChange) = 0;
  // Returns once no call of the handler is running any more.
  virtual void stopWatching() = 0;
};

}  // namespace orvessa
