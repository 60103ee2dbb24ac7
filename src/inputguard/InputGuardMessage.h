#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvessa {

// One record of the input guard's wire format, the only thing that crosses its socket.
//
// The socket is a Unix stream socket (installed: /run/orvessa/input-guard.sock). Both sides
// write records of exactly 8 bytes, little-endian:
//
//   offset 0  u8   version      always `version` (1); a guard answers a record of another
//                               version with `refused`/`unsupportedVersion` and hangs up
//   offset 1  u8   type         below
//   offset 2  u16  code         key code (linux/input-event-codes.h) or refusal reason
//   offset 4  i32  value        key value (0 up, 1 down, 2 repeat) or a device count
//
// Client to guard:
//   grab     (1)  grab every keyboard, mouse, touchpad, touchscreen and tablet; the power
//                 button and the lid switch stay free
//   release  (2)  let every device go
// Guard to client:
//   grabbed  (0x81)  answer to grab: every device is held; value = how many
//   released (0x82)  answer to release; the guard holds nothing
//   key      (0x83)  while grabbed: one key event of a grabbed device (code, value)
//   refused  (0x84)  code = a `Refusal`. As the answer to grab, nothing is held. Unasked while
//                    grabbed (`deviceBusy`, `deviceFailed`): a device plugged in since could not
//                    be grabbed; value = how many devices are still held
//
// A peer the guard does not serve (another uid, no credentials) or a second client while one is
// connected gets one `refused` record and the connection is closed. When the client's
// connection closes the guard lets every device go.
struct InputGuardMessage {
  static constexpr std::uint8_t version = 1;
  static constexpr std::size_t size = 8;

  enum class Type : std::uint8_t {
    grab = 1,
    release = 2,
    grabbed = 0x81,
    released = 0x82,
    key = 0x83,
    refused = 0x84,
  };

  enum class Refusal : std::uint16_t {
    notPermitted = 1,        // the peer is not the service's user
    anotherClient = 2,       // one client at a time
    deviceBusy = 3,          // the kernel refused a grab: another program holds the device
    deviceFailed = 4,        // a grab failed for another reason
    unsupportedVersion = 5,  // the record's version is not ours
    badRequest = 6,          // a type the guard does not take
  };

  Type type = Type::grab;
  std::uint16_t code = 0;
  std::int32_t value = 0;

  static InputGuardMessage refusal(Refusal reason, std::int32_t value = 0) {
    return {Type::refused, static_cast<std::uint16_t>(reason), value};
  }

  std::array<std::uint8_t, size> encode() const;
  // The record's version byte apart, so a guard can tell a wrong version from a bad type.
  static std::uint8_t versionOf(const std::uint8_t* bytes) { return bytes[0]; }
  // Any 8 bytes of our version; the type is not checked (the reader decides what it takes).
  static std::optional<InputGuardMessage> decode(const std::uint8_t* bytes);

  static std::string_view describe(Refusal reason);

  bool operator==(const InputGuardMessage&) const = default;
};

}  // namespace orvessa
