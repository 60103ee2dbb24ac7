#pragma once

#include <optional>
#include <string>
#include <utility>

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
  MulticastSenderCensus takeSenderCensus() override { return std::exchange(census, {}); }

  void arrive(Bytes message) const {
    if (handler) handler(std::move(message));
  }
  // `datagrams` well-formed stream datagrams from `address` (network byte order), counted as the
  // real port counts them: taken or refused by the sources in force, not at all under a signed
  // stream or while every sender is taken.
  void sendFrom(std::uint32_t address, std::uint64_t datagrams) {
    if (accepted.stream() || !accepted.sources()) return;
    if (accepted.takesSender(address)) {
      census.fromTakenSenders += datagrams;
    } else {
      census.countRefused(address, datagrams);
    }
  }

  std::optional<std::uint16_t> joinedPort;
  OnData handler;
  AcceptedSources accepted;
  // What the test says was sent to the port since the node last looked.
  MulticastSenderCensus census;
  int starts = 0;
  int stops = 0;
};

}  // namespace orvessa::test
