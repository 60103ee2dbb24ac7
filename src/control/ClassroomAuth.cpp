/*
 * Resolves the classroom PIN and TLS switch from a context's arguments and preference store. It
 * derives a 32-byte key by hashing a fixed prefix with the PIN, and signs or checks control
 * messages with a Base64 HMAC-SHA256 tag over their fields and a 30-second time slot. Senders get
 * their tag from computeAuthTag, called by CommandMessage's signing constructor. Receivers pass
 * each decoded message through admitsReceived, which reads the PIN once and calls verifyUnderPIN
 * to check the time window and the tag. The overloads without a context use the installed
 * ClassroomContext; the only state kept here is the cached HMAC algorithm.
 */
#include "control/ClassroomAuth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "control/CommandMessage.h"
#include "control/DiagLog.h"
#include "control/PeerText.h"
#include "control/PreferenceKeys.h"
#include "control/TextTrimming.h"

namespace orvessa {
namespace {

using TextTrimming::trimmedWhitespaceAndNewlines;

// Base64 turns every three bytes into four characters: 32 bytes pad to 33, giving 11 × 4 = 44
// characters. The buffer below holds one more for the terminator EVP_EncodeBlock writes.
constexpr std::size_t tagLength = 44;  // Base64 of 32 bytes, with padding

// Exact match against each argument, program path included; an option embedded in a longer
// argument does not count.
bool hasArgument(const ClassroomContext& context, std::string_view wanted) {
  const auto& arguments = context.arguments();
  return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

// A text that is empty after trimming counts as no value, so a PIN of only spaces means no PIN
// rather than an empty one.
std::optional<std::string> nonBlank(std::string_view text) {
  const auto trimmed = trimmedWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The HMAC implementation is looked up once; fetching it is far dearer than using it.
EVP_MAC* hmacAlgorithm() {
  // A function-local static is initialised once, even with concurrent first calls; a failed fetch
  // stays null for the process, and every tag then comes back as none.
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return algorithm;
}

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Returns none on any crypto failure or when the MAC is not exactly 32 bytes, so a caller never
// compares against a partial tag.
std::optional<std::string> base64HMACSHA256(const ClassroomAuth::Key& key, std::string_view text) {
  EVP_MAC* algorithm = hmacAlgorithm();
  if (!algorithm) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(algorithm));
  if (!context) return std::nullopt;
  // The parameter constructor takes a non-const char pointer, hence a mutable array rather than a
  // literal; size 0 lets the library measure the text.
  char digestName[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLength = 0;
  // The steps run left to right and stop at the first failure; the final output is bounded by
  // sizeof mac.
  if (EVP_MAC_init(context.get(), key.data(), key.size(), parameters) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1 ||
      EVP_MAC_final(context.get(), mac, &macLength, sizeof mac) != 1 || macLength != 32) {
    return std::nullopt;
  }
  unsigned char encoded[tagLength + 1];
  // EVP_EncodeBlock returns the characters written, excluding the terminator; any count other than
  // 44 is treated as failure.
  if (EVP_EncodeBlock(encoded, mac, static_cast<int>(macLength)) != static_cast<int>(tagLength)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(encoded), tagLength);
}

// Tags are compared in constant time so that a peer cannot learn the right one byte by byte
// from how fast it is refused. Only the length, which is public, may end the comparison early.
bool tagsEqual(std::string_view expected, std::string_view received) {
  return expected.size() == received.size() &&
         CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

// A missing or empty tag is refused before any hashing, and the time window is checked before the
// key is derived, so stale messages cost no SHA-256 work.
bool verifyUnderPIN(const CommandMessage& message, std::string_view pin, const Clock& clock) {
  const auto& received = message.authTag();
  if (!received || received->empty()) return false;
  const auto messageSlot = ClassroomAuth::timeSlot(message.timestamp());
  const auto currentSlot = ClassroomAuth::timeSlot(clock.secondsSinceReferenceDate());
  if (!messageSlot || !currentSlot) return false;
  // In 128 bits neither the distance nor the neighbouring slots can overflow.
  const __int128 m = *messageSlot;
  const __int128 n = *currentSlot;
  // Example: message slot 100 and current slot 103 are 3 apart, more than maxSlotDistance 2, so
  // the message is refused even with a correct tag.
  if ((n > m ? n - m : m - n) > ClassroomAuth::maxSlotDistance) return false;
  const auto key = ClassroomAuth::derivedKeyData(pin);
  if (!key) return false;
  // A tag made for slot m-1, m or m+1 is accepted. The cast below needs the slot inside int64, so
  // a neighbour beyond that range, possible only when m is at an end, is skipped rather than
  // wrapped.
  for (__int128 slot = m - 1; slot <= m + 1; ++slot) {
    if (slot < std::numeric_limits<std::int64_t>::min() ||
        slot > std::numeric_limits<std::int64_t>::max()) {
      continue;
    }
    const auto expected = ClassroomAuth::authTag(message.type(), message.senderID(),
                                                 message.payload(),
                                                 static_cast<std::int64_t>(slot), *key);
    // A failed HMAC for one candidate slot moves on to the next instead of ending the check.
    if (expected && tagsEqual(*expected, *received)) return true;
  }
  return false;
}

}  // namespace

// The shared_ptr keeps the installed context alive for this call even if another thread installs a
// new one meanwhile.
std::optional<std::string> ClassroomAuth::classroomPIN() {
  const auto context = ClassroomContext::current();
  return classroomPIN(*context);
}

std::optional<std::string> ClassroomAuth::classroomPIN(const ClassroomContext& context) {
  const auto& arguments = context.arguments();
  // Only the first occurrence of the option counts. When it is the last argument, or its value is
  // blank, the stored preference is consulted instead.
  const auto option = std::find(arguments.begin(), arguments.end(), pinOption);
  if (option != arguments.end() && option + 1 != arguments.end()) {
    if (auto pin = nonBlank(*(option + 1))) return pin;
  }
  if (const auto* preferences = context.preferences()) {
    if (const auto stored = preferences->readText(PreferenceKeys::classroomPIN)) {
      // A stored value that trims to nothing yields none.
      return nonBlank(*stored);
    }
  }
  return std::nullopt;
}

void ClassroomAuth::setClassroomPIN(std::optional<std::string_view> pin) {
  const auto context = ClassroomContext::current();
  setClassroomPIN(pin, *context);
}

void ClassroomAuth::setClassroomPIN(std::optional<std::string_view> pin,
                                    const ClassroomContext& context) {
  auto* preferences = context.preferences();
  // Without a store the call does nothing.
  if (!preferences) return;
  // Both none and a blank text remove the stored PIN. A PIN given on the command line is untouched
  // by this and stays in force, since classroomPIN reads it first.
  if (auto trimmed = pin ? nonBlank(*pin) : std::nullopt) {
    preferences->writeText(PreferenceKeys::classroomPIN, std::move(*trimmed));
  } else {
    preferences->remove(PreferenceKeys::classroomPIN);
  }
}

// Enabled only means a PIN resolves from either source; it says nothing about TLS.
bool ClassroomAuth::isEnabled() { return classroomPIN().has_value(); }

bool ClassroomAuth::isEnabled(const ClassroomContext& context) {
  return classroomPIN(context).has_value();
}

bool ClassroomAuth::isTLSEnabled() {
  const auto context = ClassroomContext::current();
  return isTLSEnabled(*context);
}

std::vector<std::string> ClassroomAuth::weaknessWarnings(const ClassroomContext& context) {
  std::vector<std::string> warnings;
  const auto pin = classroomPIN(context);
  if (!pin) return warnings;
  // Counts UTF-8 code points, not bytes, by skipping continuation bytes (10xxxxxx). A PIN of four
  // 3-byte characters counts as 4, not 12, and draws the short-PIN warning.
  const auto characters = std::count_if(pin->begin(), pin->end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  // The length is that of the trimmed PIN, so surrounding spaces do not count toward the eight.
  if (static_cast<std::size_t>(characters) < minimumStrongPINLength) {
    warnings.push_back("⚠️ 教室 PIN 少於 8 個字元：錄下一則簽章訊息即可離線猜出 PIN，請改用更長的 PIN");
  }
  // Both warnings can apply at once; the short-PIN line then comes first.
  if (!isTLSEnabled(context)) {
    warnings.push_back(
        "⚠️ 教室 PIN 已設定但 TLS 已關閉：學生端會對任何連線者送出簽章的問候，可被離線猜出 PIN，請開啟 TLS");
  }
  return warnings;
}

bool ClassroomAuth::isTLSEnabled(const ClassroomContext& context) {
  // No PIN means TLS is off, since the pre-shared key is derived from the PIN. With a PIN,
  // --enable-tls wins when both options are given.
  if (!isEnabled(context)) return false;
  if (hasArgument(context, enableTLSOption)) return true;
  if (hasArgument(context, disableTLSOption)) return false;
  if (const auto* preferences = context.preferences()) {
    if (const auto stored = preferences->readValue(PreferenceKeys::transportTLS)) {
      // A stored value that is not a flag is ignored and the default below applies.
      if (const auto flag = stored->asFlag()) return *flag;
    }
  }
  return true;
}

void ClassroomAuth::setTLSEnabled(bool enabled) {
  const auto context = ClassroomContext::current();
  setTLSEnabled(enabled, *context);
}

void ClassroomAuth::setTLSEnabled(bool enabled, const ClassroomContext& context) {
  if (auto* preferences = context.preferences()) {
    // The switch is stored even without a PIN, but isTLSEnabled honours it only once a PIN exists.
    preferences->writeFlag(PreferenceKeys::transportTLS, enabled);
  }
}

// Example: PIN "1234" is appended to the 21-byte prefix, and those 25 bytes are hashed into the
// 32-byte key.
std::optional<ClassroomAuth::Key> ClassroomAuth::derivedKeyData(std::string_view pin) {
  std::string material;
  material.reserve(keyDerivationPrefix.size() + pin.size());
  material.append(keyDerivationPrefix).append(pin);
  Key key{};
  unsigned int length = 0;
  const bool done = EVP_Digest(material.data(), material.size(), key.data(), &length,
                               EVP_sha256(), nullptr) == 1 &&
                    length == key.size();
  // The joined PIN text is wiped whether hashing succeeded or not.
  OPENSSL_cleanse(material.data(), material.size());
  if (!done) return std::nullopt;
  return key;
}

std::optional<std::string> ClassroomAuth::computeAuthTag(CommandType type,
                                                         std::string_view senderID,
                                                         const std::optional<std::string>& payload,
                                                         double timestamp, std::string_view pin) {
  // The slot comes from the timestamp itself, so the receiver computes the same value as m in
  // verifyUnderPIN.
  const auto slot = timeSlot(timestamp);
  if (!slot) return std::nullopt;
  const auto key = derivedKeyData(pin);
  if (!key) return std::nullopt;
  return authTag(type, senderID, payload, *slot, *key);
}

std::optional<std::string> ClassroomAuth::authTag(CommandType type, std::string_view senderID,
                                                  const std::optional<std::string>& payload,
                                                  std::int64_t slot, const Key& key) {
  // senderName and the tag itself are deliberately not covered: a relay may show another name.
  std::string text;
  // A missing payload and an empty one both sign as an empty field.
  const std::string_view payloadText = payload ? std::string_view(*payload) : std::string_view();
  // The extra 24 bytes cover three separators plus the up to 20 characters of an int64 slot, sign
  // included.
  text.reserve(rawValue(type).size() + senderID.size() + payloadText.size() + 24);
  text.append(rawValue(type)).append("|").append(senderID).append("|");
  // Example: raw type T, sender A, payload P and slot 5 give "T|A|P|5"; a negative slot keeps its
  // minus sign.
  text.append(payloadText).append("|").append(std::to_string(slot));
  return base64HMACSHA256(key, text);
}

std::optional<std::int64_t> ClassroomAuth::timeSlot(double secondsSinceReferenceDate) {
  if (!std::isfinite(secondsSinceReferenceDate)) return std::nullopt;
  // Adding the reference date's Unix offset puts slots on Unix time, the same boundaries on every
  // peer.
  const double unixSeconds =
      secondsSinceReferenceDate + static_cast<double>(Clock::referenceDateUnixSeconds);
  // Example: Unix time 95 gives floor(95 / 30) = 3; -1 gives slot -1, because floor rounds down,
  // not toward zero.
  const double slot = std::floor(unixSeconds / slotSeconds);
  // Both bounds are powers of two, exact in a double; converting outside them would be
  // undefined, so such a slot simply does not exist.
  constexpr double lowest = -9223372036854775808.0;
  constexpr double beyondHighest = 9223372036854775808.0;
  if (!(slot >= lowest && slot < beyondHighest)) return std::nullopt;
  return static_cast<std::int64_t>(slot);
}

bool ClassroomAuth::verify(const CommandMessage& message) {
  const auto context = ClassroomContext::current();
  return verify(message, *context);
}

bool ClassroomAuth::verify(const CommandMessage& message, const ClassroomContext& context) {
  const auto pin = classroomPIN(context);
  // Without a PIN every message verifies; refusing high-risk commands in that case is left to
  // admitsReceived.
  if (!pin) return true;
  return verifyUnderPIN(message, *pin, context.clock());
}

bool ClassroomAuth::admitsReceived(const CommandMessage& message,
                                   const ClassroomContext& context) {
  return admitsReceived(message, context, nullptr);
}

bool ClassroomAuth::admitsReceived(const CommandMessage& message, const ClassroomContext& context,
                                   const std::function<void(const std::string&)>& onTagRefused) {
  // The PIN is read once, so the check and the decision below agree even if it changes meanwhile.
  const auto pin = classroomPIN(context);
  // The sender's name is the peer's own text: one line a second per sender and command, cut and
  // kept on one line.
  const auto refuse = [&](const std::string& reason) {
    const std::string type(rawValue(message.type()));
    const std::string key = message.senderID() + "\n" + message.senderName() + "\n" + type;
    // The key joins sender ID, name and type, so repeats of one refusal are spaced out while
    // another command from the same sender still logs.
    if (context.refusalLines().admits(key, context.clock().monotonicNow())) {
      // The PIN and the tag never appear in the line; the peer's name goes through
      // PeerText::forLog.
      DiagLog::log(reason + type + " from=" + PeerText::forLog(message.senderName()));
    }
    return false;
  };
  if (pin && !verifyUnderPIN(message, *pin, context.clock())) {
    static constexpr std::string_view tagRefused = "⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: ";
    // With a callback, the same line goes to it, unthrottled, in place of the log.
    if (!onTagRefused) return refuse(std::string(tagRefused));
    onTagRefused(std::string(tagRefused) + std::string(rawValue(message.type())) +
                 " from=" + PeerText::forLog(message.senderName()));
    return false;
  }
  // A message that verifies under a PIN is admitted whatever its type.
  if (pin) return true;
  // Without a PIN only the types requiresClassroomPIN marks are refused; every other message
  // passes unsigned.
  if (requiresClassroomPIN(message.type())) return refuse("⚠️ 未設定教室 PIN，已拒絕高風險指令: ");
  return true;
}

}  // namespace orvessa
