/*
 * Finds the logind session of a process: GetSessionByPID gives the session's object path, and that
 * session's properties fill a LoginSession. A process outside every session gives an empty lookup
 * with no error, while other D-Bus failures give no session plus the error's description.
 */
#include "platform/linux/LogindSessionDirectory.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <utility>

namespace orvessa {
namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr auto callTimeout = std::chrono::seconds(5);

// logind's answer for a process outside every session (and for one that has ended).
bool meansNoSession(const sdbus::Error& error) {
  return error.getName() == "org.freedesktop.login1.NoSessionForPID" ||
         error.getName() == "org.freedesktop.login1.NoSuchProcess";
}

}  // namespace

LogindSessionDirectory::LogindSessionDirectory(DBusBus bus) : bus_(std::move(bus)) {}

SessionDirectory::Lookup LogindSessionDirectory::sessionOfProcess(std::int32_t pid) {
  // Zero and negative values are not process IDs, so they are answered as no session without a bus
  // call.
  if (pid <= 0) return {};
  try {
    auto connection = bus_.connect();
    auto manager = sdbus::createProxy(*connection, service, managerPath);
    sdbus::ObjectPath path;
    try {
      manager->callMethod("GetSessionByPID")
          .onInterface(managerInterface)
          .withTimeout(callTimeout)
          .withArguments(static_cast<std::uint32_t>(pid))
          .storeResultsTo(path);
    } catch (const sdbus::Error& error) {
      if (meansNoSession(error)) return {};
      // Any other error goes to the outer handler, which reports it.
      throw;
    }
    auto proxy = sdbus::createProxy(*connection, service, path);
    const auto property = [&](const char* name) {
      return proxy->getProperty(name).onInterface(sessionInterface);
    };
    LoginSession session;
    session.id = property("Id").get<std::string>();
    // User and Seat are (value, object path) pairs. Only the uid and the seat name are kept, and
    // the seat name is empty for a session without a seat.
    session.uid = std::get<0>(property("User").get<sdbus::Struct<std::uint32_t, sdbus::ObjectPath>>());
    session.active = property("Active").get<bool>();
    session.type = property("Type").get<std::string>();
    session.sessionClass = property("Class").get<std::string>();
    session.seat = std::get<0>(property("Seat").get<sdbus::Struct<std::string, sdbus::ObjectPath>>());
    return {std::move(session), {}};
  } catch (const sdbus::Error& error) {
    return {std::nullopt, DBusBus::describe(error)};
  }
}

}  // namespace orvessa
