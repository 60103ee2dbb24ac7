// Whatever the links of a relay may do, in any order: greetings in every role and with any names
// (this relay's own among them), registrations, assignments, tier changes and other commands with
// any payload, media of any shape, congestion reports and losses, on up to six links (the ones the
// relay dialled included), with the clock moving. The engine must not crash, must keep at most
// one teacher, must never send media up to it, and must never hold more students than links.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/CommandMessage.h"
#include "node/FakePeerLink.h"
#include "node/FakePeerNetwork.h"
#include "relay/RelayEngine.h"
#include "runtime/ManualScheduler.h"

namespace {

using namespace orvessa;
using orvessa::test::FakePeerLink;
using orvessa::test::FakePeerNetwork;

constexpr const char* relayID = "relay-self";
constexpr std::size_t maxLinks = 6;

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return offset_ >= size_; }
  std::uint8_t byte() { return done() ? 0 : data_[offset_++]; }
  Bytes bytes(std::size_t most) {
    const std::size_t length = std::min<std::size_t>(byte() % (most + 1), size_ - offset_);
    Bytes out(data_ + offset_, data_ + offset_ + length);
    offset_ += length;
    return out;
  }
  std::string text(std::size_t most) {
    const auto raw = bytes(most);
    return std::string(raw.begin(), raw.end());
  }
  // One of a few names that matter (this relay's own, a teacher's, a student's), or any text.
  std::string name() {
    switch (byte() % 4) {
      case 0: return relayID;
      case 1: return "teacher-1";
      case 2: return "student-" + std::to_string(byte() % 4);
      default: return text(24);
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

Bytes withMagic(const char* magic, Bytes rest) {
  Bytes out(magic, magic + 4);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

CommandMessage command(Script& script) {
  const auto type = allCommandTypes[script.byte() % commandTypeCount];
  const auto sender = script.name();
  const auto senderName = script.name();
  if (script.byte() % 3 == 0) return CommandMessage(type, sender, senderName, std::nullopt);
  static const char* const words[] = {"teacher", "student", "relay", "audio", "secondary", "primary"};
  const auto choice = script.byte();
  auto payload = choice % 2 ? std::string(words[choice % 6]) : script.text(200);
  return CommandMessage(type, sender, senderName, std::move(payload));
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto network = std::make_shared<FakePeerNetwork>();
  network->outgoing.clear();
  network->dialled.clear();
  ManualScheduler scheduler;
  auto engine = RelayEngine::make(relayID, "Relay", scheduler, network);
  engine->setListenPort(4600);
  engine->start();

  std::vector<std::shared_ptr<FakePeerLink>> links;
  Script script(data, size);
  while (!script.done()) {
    const auto op = script.byte() % 9;
    for (const auto& dialled : network->outgoing) {
      if (links.size() < maxLinks && std::find(links.begin(), links.end(), dialled) == links.end()) {
        links.push_back(dialled);
      }
    }
    if (op == 0) {
      if (links.size() < maxLinks) {
        links.push_back(std::make_shared<FakePeerLink>());
        engine->acceptPeer(links.back());
      }
      continue;
    }
    if (op == 8) {
      scheduler.advance(std::chrono::milliseconds(script.byte() * 25));
      continue;
    }
    if (links.empty()) continue;
    auto& link = *links[script.byte() % links.size()];
    if (link.closed) continue;  // a real link delivers nothing once it is gone
    const auto& callbacks = link.callbacks;
    switch (op) {
      case 1: link.receive(command(script)); break;
      case 2: if (callbacks.onFrame) callbacks.onFrame(withMagic("FZHV", script.bytes(64))); break;
      case 3: if (callbacks.onFZT2) callbacks.onFZT2(withMagic("FZT2", script.bytes(96))); break;
      case 4: if (callbacks.onSoundCast) callbacks.onSoundCast(withMagic("FZS2", script.bytes(48))); break;
      case 5: if (callbacks.onKeyframeNeeded) callbacks.onKeyframeNeeded(); break;
      case 6: link.lose(); break;
      case 7: engine->setDownstreamTier(script.byte() % 2 ? StreamTier::primary : StreamTier::secondary,
                                        script.byte() % 2 ? std::optional<std::string>(script.name()) : std::nullopt);
              break;
    }
    scheduler.runUntilIdle();

    std::size_t teachers = 0;
    for (const auto& candidate : links) {
      if (!engine->isUpstreamPeer(*candidate)) continue;
      ++teachers;
      check(candidate->frames.empty() && candidate->soundCasts.empty());
    }
    check(teachers <= 1);
    check(engine->downstreamSnapshot().size() <= links.size() + network->outgoing.size());
  }
  engine->stop();
  scheduler.runUntilIdle();
  return 0;
}
