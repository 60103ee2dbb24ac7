#include "multicast/MulticastAdmission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ostream>

namespace orvessa {

MulticastAdmission MulticastAdmission::signedStream(const MulticastStreamKey& stream) {
  MulticastAdmission admission;
  admission.stream_ = stream;
  return admission;
}

bool MulticastAdmission::takesSender(std::uint32_t address) const {
  return !sources_ || std::find(sources_->begin(), sources_->end(), address) != sources_->end();
}

std::string MulticastAdmission::description() const {
  if (stream_) return "signed stream";
  if (!sources_) return "every sender";
  std::string text = "senders [";
  for (const std::uint32_t address : *sources_) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr value{};
    value.s_addr = address;
    ::inet_ntop(AF_INET, &value, dotted, sizeof dotted);
    text += (text.back() == '[' ? "" : ", ") + std::string(dotted);
  }
  return text + "]";
}

void PrintTo(const MulticastAdmission& admission, std::ostream* out) {
  *out << admission.description();
}

}  // namespace orvessa
