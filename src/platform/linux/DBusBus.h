#pragma once

#include <memory>
#include <string>

namespace sdbus {
class IConnection;
class Error;
}  // namespace sdbus

namespace orvessa {

// Which message bus a platform service talks to: the system bus (logind, NetworkManager), the
// session bus (the screen saver), or a bus at an explicit address, which is how tests point
// every service at a private daemon and never at the computer's real ones.
struct DBusBus {
  enum class Kind { system, session };

  Kind kind = Kind::system;
  std::string address;  // when set, used instead of the standard bus of `kind`

  static DBusBus system() { return {Kind::system, {}}; }
  static DBusBus session() { return {Kind::session, {}}; }
  static DBusBus at(std::string address) { return {Kind::system, std::move(address)}; }

  // A new connection; throws sdbus::Error when the bus cannot be reached.
  std::unique_ptr<sdbus::IConnection> connect() const;

  // "message (error.name)", the text our log lines carry for a failed call.
  static std::string describe(const sdbus::Error& error);
};

}  // namespace orvessa
