/*
 * Tracks the teacher's link address and the addresses it named, and turns them into the list the
 * students are told. That list is reported only when it has changed since it was last told.
 */
#include "relay/RelayTeacherSources.h"

#include <arpa/inet.h>

#include <algorithm>

#include "control/IPv4Text.h"
#include "relay/RelayRegisterPayload.h"

namespace orvessa {

void RelayTeacherSources::teacherLinked(std::optional<std::uint32_t> address,
                                        std::vector<std::string> named) {
  address_ = address;
  named_ = std::move(named);
}

void RelayTeacherSources::teacherReached(std::uint32_t address) {
  // A known address, such as one from the link's socket, is never replaced by where a dial went.
  if (!address_) address_ = address;
}

void RelayTeacherSources::teacherNamed(std::vector<std::string> named) { named_ = std::move(named); }

void RelayTeacherSources::teacherGone() {
  address_.reset();
  named_.clear();
}

std::vector<std::string> RelayTeacherSources::current() const {
  std::vector<std::string> list;
  const auto add = [&list](std::string text) {
    if (list.size() < RelayRegisterPayload::maxMulticastSources &&
        std::find(list.begin(), list.end(), text) == list.end()) {
      list.push_back(std::move(text));
    }
  };
  if (address_) add(dottedIPv4(*address_));
  for (const auto& text : named_) {
    // Only what reads as an address is passed on; the students judge the rest themselves.
    in_addr parsed{};
    // Each address is written again from its parsed value, so duplicates are dropped by value. For
    // example, the link's address named again in the greeting appears once.
    if (::inet_pton(AF_INET, text.c_str(), &parsed) == 1) add(dottedIPv4(parsed.s_addr));
  }
  return list;
}

std::optional<std::vector<std::string>> RelayTeacherSources::takeChange() {
  auto list = current();
  if (list == told_) return std::nullopt;
  told_ = list;
  return list;
}

void RelayTeacherSources::reset() {
  teacherGone();
  told_.clear();
}

}  // namespace orvessa
