// Cost of the control message path on a classroom with a PIN: building, signing and encoding a
// typical message on the sending side, and decoding, gating and verifying it on the receiving
// side. Measured against the bare JSON work on the same object in the same run (nlohmann dump of
// the object, parse of the bytes), so the ratio shows what the fields, the gate and the HMAC add.
// The figures are reported; no target is set for them.
//
// Second, hostile bytes: 4 MiB of nested brackets, and a valid message carrying 4 MiB of empty
// objects under an unknown key. Peak memory growth while decoding them is compared with building
// the JSON document of the same bytes, in the same run. Target: decode grows the peak by at most
// a tenth of what the document takes.

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/CommandMessage.h"
#include "runtime/ManualClock.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int iterations = 20000;
constexpr int rounds = 7;

// Median over rounds of the mean nanoseconds per call.
double nanosPerCall(const std::function<void()>& call) {
  std::vector<double> perRound;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Steady::now();
    for (int i = 0; i < iterations; ++i) call();
    const auto elapsed = std::chrono::duration<double, std::nano>(Steady::now() - start).count();
    perRound.push_back(elapsed / iterations);
  }
  std::sort(perRound.begin(), perRound.end());
  return perRound[perRound.size() / 2];
}

// Peak resident memory of the process so far, in KiB.
long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile std::size_t sink = 0;

}  // namespace

int main() {
  orvessa::ManualClock clock;
  const auto classroom = std::make_shared<orvessa::ClassroomContext>(
      std::vector<std::string>{"bench", "--classroom-pin", "1234"}, nullptr, clock);

  // A typical teacher command: a relay tier change with its JSON payload.
  const std::string payload = R"({"targetTier":1,"targetPeerID":"sim-Student-07","reason":"congested"})";
  const auto sample = orvessa::CommandMessage(*classroom, orvessa::CommandType::relayDegrade,
                                              "teacher-5F2A9C", "王老師的 MacBook", payload);
  const auto bytes = sample.encoded().value();
  const std::string wire(bytes.begin(), bytes.end());
  if (!orvessa::CommandMessage::decode(wire, *classroom)) {
    std::printf("the sample message does not verify\nTARGET MISSED\n");
    return 1;
  }

  const double bareEncode = nanosPerCall([&] {
    nlohmann::json object = {{"type", "relayDegrade"}, {"senderID", sample.senderID()},
                             {"senderName", sample.senderName()}, {"payload", payload},
                             {"timestamp", sample.timestamp()}, {"authTag", *sample.authTag()}};
    sink = sink + object.dump().size();
  });
  const double encodeAndSign = nanosPerCall([&] {
    const orvessa::CommandMessage message(*classroom, orvessa::CommandType::relayDegrade,
                                          "teacher-5F2A9C", "王老師的 MacBook", payload);
    sink = sink + message.encoded()->size();
  });
  const double bareDecode = nanosPerCall([&] {
    const auto object = nlohmann::json::parse(wire, nullptr, false);
    sink = sink + object.size();
  });
  const double decodeAndVerify = nanosPerCall([&] {
    const auto message = orvessa::CommandMessage::decode(wire, *classroom);
    sink = sink + (message ? message->payload()->size() : 0);
  });

  std::printf("message: %zu bytes of JSON, payload %zu bytes\n", wire.size(), payload.size());
  std::printf("bare JSON dump of the same object:   %8.0f ns\n", bareEncode);
  std::printf("build + sign + encode:               %8.0f ns  (%.2f x bare dump)\n",
              encodeAndSign, encodeAndSign / bareEncode);
  std::printf("bare JSON parse of the same bytes:   %8.0f ns\n", bareDecode);
  std::printf("decode + gate + verify:              %8.0f ns  (%.2f x bare parse)\n",
              decodeAndVerify, decodeAndVerify / bareDecode);
  std::printf("messages per second on one core: %.0f signed, %.0f verified\n",
              1e9 / encodeAndSign, 1e9 / decodeAndVerify);

  const std::size_t hostileSize = 4 << 20;
  const std::string nested(hostileSize, '[');
  std::string wide = R"({"type":"lock","senderID":"T1","senderName":"N","timestamp":1,"x":[)";
  while (wide.size() < hostileSize) wide += "{},";
  wide += "{}]}";
  const long beforeDecode = peakKiB();
  const auto hostileStart = Steady::now();
  const bool nestedRefused = !orvessa::CommandMessage::decode(nested, *classroom);
  // Read without a PIN, so that a message read in full is also accepted.
  const orvessa::ClassroomContext openClassroom({"bench"}, nullptr, clock);
  const bool wideRead = orvessa::CommandMessage::decode(wide, openClassroom).has_value();
  const double hostileSeconds =
      std::chrono::duration<double>(Steady::now() - hostileStart).count();
  const long decodeGrowth = peakKiB() - beforeDecode;
  const long beforeDocument = peakKiB();
  {
    const auto nestedDocument = nlohmann::json::parse(nested, nullptr, false);
    sink = sink + nestedDocument.size();
  }
  {
    const auto wideDocument = nlohmann::json::parse(wide, nullptr, false);
    sink = sink + wideDocument.size();
  }
  const long documentGrowth = peakKiB() - beforeDocument;
  std::printf("hostile 4 MiB inputs: decode took %.3f s, peak grew by %ld KiB; "
              "building the JSON document grew it by %ld KiB\n",
              hostileSeconds, decodeGrowth, documentGrowth);
  const double memoryRatio =
      static_cast<double>(decodeGrowth) / static_cast<double>(std::max(documentGrowth, 1L));
  std::printf("memory ratio (decode / document): %.4f (target <= 0.1)\n", memoryRatio);
  const bool met = nestedRefused && wideRead && memoryRatio <= 0.1;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
