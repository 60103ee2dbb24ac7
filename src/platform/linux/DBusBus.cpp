#include "platform/linux/DBusBus.h"

#include <sdbus-c++/sdbus-c++.h>

namespace orvessa {

std::unique_ptr<sdbus::IConnection> DBusBus::connect() const {
  // sd-bus treats an explicit address the same whichever bus it stands for.
  if (!address.empty()) return sdbus::createSessionBusConnectionWithAddress(address);
  return kind == Kind::system ? sdbus::createSystemBusConnection()
                              : sdbus::createSessionBusConnection();
}

std::string DBusBus::describe(const sdbus::Error& error) {
  if (error.getMessage().empty()) return error.getName();
  return error.getMessage() + " (" + error.getName() + ")";
}

}  // namespace orvessa
