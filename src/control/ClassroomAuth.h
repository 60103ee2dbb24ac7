#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "control/ClassroomContext.h"
#include "control/CommandType.h"

namespace orvessa {

class CommandMessage;

// The classroom PIN and what hangs off it: whether peer links use TLS with a pre-shared key, the
// key derived from the PIN, and the HMAC tag that authenticates a control message. Stateless:
// every operation reads the PIN and the switch afresh from its context (the installed one when
// none is given). Any thread.
//
// Secrets stay secrets: neither the PIN nor the derived key is ever written to a log, and tags
// are compared in constant time.
class ClassroomAuth {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // Teacher and students hash exactly these 21 bytes in front of the PIN.
  static constexpr std::string_view keyDerivationPrefix = "orvessa-classroom-v1|";
  static constexpr std::string_view pinOption = "--classroom-pin";
  static constexpr std::string_view enableTLSOption = "--enable-tls";
  static constexpr std::string_view disableTLSOption = "--disable-tls";
  // A tag is tied to a 30-second slot of Unix time; a message more than this many slots away
  // from now is refused.
  static constexpr double slotSeconds = 30;
  static constexpr std::int64_t maxSlotDistance = 2;

  // The PIN in force: "--classroom-pin" from the arguments, else the stored preference, each
  // trimmed; none when both are absent or blank.
  static std::optional<std::string> classroomPIN();
  static std::optional<std::string> classroomPIN(const ClassroomContext& context);
  // Stores the trimmed PIN, or removes the stored one when the new value is none or blank.
  static void setClassroomPIN(std::optional<std::string_view> pin);
  static void setClassroomPIN(std::optional<std::string_view> pin,
                              const ClassroomContext& context);
  static bool isEnabled();
  static bool isEnabled(const ClassroomContext& context);

  // Whether peer links use TLS: never without a PIN; then "--enable-tls", "--disable-tls", the
  // stored switch, and on by default.
  static bool isTLSEnabled();
  static bool isTLSEnabled(const ClassroomContext& context);
  static void setTLSEnabled(bool enabled);
  static void setTLSEnabled(bool enabled, const ClassroomContext& context);

  // A PIN shorter than this many characters can be guessed offline from one captured tag.
  static constexpr std::size_t minimumStrongPINLength = 8;
  // The lines that warn a technician of a classroom easy to break into: a short PIN, or a PIN
  // with TLS off (the student then signs its greeting for whoever connects). None without a
  // PIN: an open classroom is a choice the README explains.
  static std::vector<std::string> weaknessWarnings(const ClassroomContext& context);

  // SHA-256 of the prefix followed by the PIN: the HMAC key and the TLS pre-shared key. None
  // only if the crypto library fails.
  static std::optional<Key> derivedKeyData(std::string_view pin);

  // Base64 HMAC-SHA256 over "type|senderID|payload|slot" (44 characters). None when the
  // timestamp has no slot (not finite, or a slot beyond 64 bits).
  static std::optional<std::string> computeAuthTag(CommandType type, std::string_view senderID,
                                                   const std::optional<std::string>& payload,
                                                   double timestamp, std::string_view pin);
  // The same for an explicit slot, with an already derived key.
  static std::optional<std::string> authTag(CommandType type, std::string_view senderID,
                                            const std::optional<std::string>& payload,
                                            std::int64_t slot, const Key& key);

  // floor(Unix seconds / 30) of a message timestamp (seconds since 2001-01-01 UTC); none when
  // the timestamp is not finite or the slot does not fit a signed 64-bit integer.
  static std::optional<std::int64_t> timeSlot(double secondsSinceReferenceDate);

  // True without a PIN; with one, true when the message carries the tag of its own fields for
  // its slot or a neighbouring one, and that slot is at most two slots from now.
  static bool verify(const CommandMessage& message);
  static bool verify(const CommandMessage& message, const ClassroomContext& context);

  // The gate every received control message passes: a message that fails `verify` is refused,
  // and without a PIN so are the high-risk commands. A refusal writes one line to the
  // diagnostic log.
  static bool admitsReceived(const CommandMessage& message, const ClassroomContext& context);
  // The same, handing the line of a tag that does not verify to `onTagRefused` (which counts it
  // against the sender's address) instead of logging it; an empty function logs as above.
  static bool admitsReceived(const CommandMessage& message, const ClassroomContext& context,
                             const std::function<void(const std::string&)>& onTagRefused);

  ClassroomAuth() = delete;
};

}  // namespace orvessa
