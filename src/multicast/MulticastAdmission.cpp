/*
 * Implements the three admission modes: signedStream builds the stream mode, takesSender checks an
 * address against the list, and description renders the mode for logs and tests.
 */
#include "multicast/MulticastAdmission.h"

#include <algorithm>
#include <ostream>

#include "control/IPv4Text.h"

namespace orvessa {

MulticastAdmission MulticastAdmission::signedStream(const MulticastStreamKey& stream) {
  MulticastAdmission admission;
  admission.stream_ = stream;
  return admission;
}

bool MulticastAdmission::takesSender(std::uint32_t address) const {
  // With no list every address passes, which includes a signed stream, since signedStream sets no
  // list.
  return !sources_ || std::find(sources_->begin(), sources_->end(), address) != sources_->end();
}

std::string MulticastAdmission::description() const {
  if (stream_) return "signed stream";
  if (!sources_) return "every sender";
  std::string text = "senders [";
  for (const std::uint32_t address : *sources_) {
    // The separator is skipped only right after '[', giving "senders [a, b]".
    text += (text.back() == '[' ? "" : ", ") + dottedIPv4(address);
  }
  return text + "]";
}

void PrintTo(const MulticastAdmission& admission, std::ostream* out) {
  *out << admission.description();
}

}  // namespace orvessa
