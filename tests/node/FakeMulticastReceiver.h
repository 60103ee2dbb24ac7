#pragma once

#include <optional>
#include <string>

#include "multicast/MulticastReceiver.h"

namespace orvessa::test {

// A multicast port that joins nothing: the test hands it datagrams.
class FakeMulticastReceiver final : public MulticastReceiver {
 public:
  void startReceiver(std::uint16_t port, OnData onData) override {
    joinedPort = port;
    handler = std::move(onData);
    ++starts;
  }
  void stop() override {
    joinedPort.reset();
    handler = nullptr;
    ++stops;
  }
  std::string group() const override { return "239.255.42.99"; }
  void acceptSources(AcceptedSources sources) override { accepted = std::move(sources); }

  void arrive(Bytes message) const {
    if (handler) handler(std::move(message));
  }

  std::optional<std::uint16_t> joinedPort;
  OnData handler;
  AcceptedSources accepted;
  int starts = 0;
  int stops = 0;
};

}  // namespace orvessa::test
