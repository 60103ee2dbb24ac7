/*
 * Carries key events forwarded by the guard to the one session agent served now, as guardKey
 * control messages with decimal code and value fields. The agent's side parses those fields back
 * with keyOf, under fixed limits.
 */
#include "node/GuardKeyForwarder.h"

#include <charconv>
#include <string>

#include "net/PeerLink.h"

namespace orvessa {
namespace {

// The kernel's key and button codes end below this (KEY_MAX is 0x2ff).
constexpr unsigned long keyCodeLimit = 0x300;

std::optional<unsigned long> decimal(const std::string& text) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Only plain decimal digits are read. An empty text, a sign, spaces or trailing characters all
  // give none.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

void GuardKeyForwarder::serve(std::shared_ptr<PeerLink> agent) { agent_ = std::move(agent); }

void GuardKeyForwarder::agentLost(const std::shared_ptr<PeerLink>& agent) {
  // Only the agent still being served is dropped, so losing a stale agent never cuts off its
  // successor.
  if (agent_ == agent) agent_.reset();
}

void GuardKeyForwarder::forward(unsigned short code, int value) {
  // Events are dropped while no agent is served or while its link is closed.
  if (!agent_ || agent_->isClosedState()) return;
  agent_->sendAgentControl(message(Key{code, value}).encoded());
}

AgentControlMessage GuardKeyForwarder::message(Key key) {
  return AgentControlMessage(AgentControlMessage::Kind::guardKey,
                             {{"code", std::to_string(key.code)}, {"value", std::to_string(key.value)}});
}

std::optional<GuardKeyForwarder::Key> GuardKeyForwarder::keyOf(const AgentControlMessage& message) {
  if (message.kind != AgentControlMessage::Kind::guardKey) return std::nullopt;
  const auto code = decimal(message.text("code"));
  const auto value = decimal(message.text("value"));
  // A code at or above 0x300, or a value above 2, makes the whole message yield no key.
  if (!code || !value || *code >= keyCodeLimit || *value > 2) return std::nullopt;
  return Key{static_cast<unsigned short>(*code), static_cast<int>(*value)};
}

}  // namespace orvessa
