// Any text in a control message's payload, through every relay payload reader and the greeting's
// role reader. A payload that reads as JSON must write and read back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "control/CommandMessage.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayMessages.h"
#include "relay/RelayRegisterPayload.h"
#include "relay/RelayTelemetryPayload.h"

namespace {

template <class Payload>
void expectRoundTrip(const std::optional<Payload>& payload) {
  if (!payload) return;
  const auto text = orvessa::CommandMessage::encodeJSONPayload(payload->toJSON());
  if (!text) std::abort();
  const auto back = Payload::fromJSONText(*text);
  if (!back || !(*back == *payload)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvessa::CommandMessage;
  const std::optional<std::string> payload(std::in_place, reinterpret_cast<const char*>(data),
                                           size);

  expectRoundTrip(orvessa::RelayRegisterPayload::decode(payload, "fallback-id", "Fallback"));
  expectRoundTrip(orvessa::RelayDegradePayload::decode(payload));
  expectRoundTrip(CommandMessage::decodeJSONPayload<orvessa::RelayAssignPayload>(payload));
  expectRoundTrip(CommandMessage::decodeJSONPayload<orvessa::RelayTelemetryPayload>(payload));

  const auto hello = CommandMessage::withFields(orvessa::CommandType::hello, "id", "name", payload,
                                                0, std::nullopt);
  (void)orvessa::RelayMessages::declaredRole(hello);
  (void)hello.isLoopRejected();
  return 0;
}
