/*
 * Checks that two links meet over pre-shared-key TLS only when both ends hold the same key and use
 * the same transport. dial starts a server with one set of parameters and connects a client with
 * another. It queues one ping before the client starts, then waits until the server side either
 * handles a command or loses its link. The client then gets up to one second to report its loss,
 * and Outcome records whether each side lost exactly once and how many commands the server
 * handled.
 */
#include <gtest/gtest.h>

#include <thread>

#include "LinkTestKit.h"
#include "control/CommandMessage.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// The 32-byte key is filled with a single byte, so tlsWithKey(7) and tlsWithKey(8) differ only in
// the key, while identity, suite number and cipher name stay the same.
PeerLinkParameters tlsWithKey(std::uint8_t keyByte) {
  PeerLinkParameters parameters;
  parameters.tls = PeerLinkParameters::PreSharedKeyTLS{
      std::vector<std::uint8_t>(32, keyByte), "fyplwzg-fwvcfmqqg-hrf", 0x00A8,
      "PSK-AES128-GCM-SHA256"};
  return parameters;
}

struct Outcome {
  bool clientLost;
  bool serverLost;
  std::size_t serverCommands;
};

Outcome dial(const PeerLinkParameters& serverSettings, const PeerLinkParameters& clientSettings) {
  LinkServer server(serverSettings);
  auto client = PeerConnection::connectTo(WorkerPool::shared(), loopback(server.port()), server.commandQueue(),
                                          clientSettings);
  LinkEvents clientEvents;
  clientEvents.attach(*client);
  // The ping is sent before start, so it waits for the link to become ready; over a working link
  // it is the one command the server should report.
  client->send(CommandMessage(CommandType::ping, "teacher-1", "Teacher", "over tls"));
  client->start();
  auto accepted = server.nextLink();
  LinkEvents serverEvents;
  // Only an accepted link gets the server's event recorder, so a failed accept leaves the server's
  // counts at zero.
  if (accepted) {
    serverEvents.attach(*accepted);
    accepted->start();
  }
  serverEvents.waitFor([](const auto& all) {
    return std::any_of(all.begin(), all.end(),
                       [](auto& e) { return e.kind == "command" || e.kind == "lost"; });
  });
  // The result of this wait is not checked: a client that never reports its loss simply shows up
  // as clientLost false.
  clientEvents.waitForKind("lost", 1, 1s);
  return {clientEvents.count("lost") == 1, serverEvents.count("lost") == 1,
          serverEvents.count("command")};
}

TEST(PeerConnectionTLSTest, LinksWithTheSameKeyTalkThroughTLS) {
  auto outcome = dial(tlsWithKey(7), tlsWithKey(7));
  EXPECT_EQ(outcome.serverCommands, 1u);
  EXPECT_FALSE(outcome.serverLost);
}

TEST(PeerConnectionTLSTest, AWrongKeyOrAMismatchedTransportFailsCleanlyWithALogLine) {
  struct Case {
    const char* name;
    PeerLinkParameters server;
    PeerLinkParameters client;
  };
  // In each case the two ends disagree on key or transport, so neither side may deliver the ping
  // and both must end their link and log the failure.
  const Case cases[] = {
      {"wrong key", tlsWithKey(7), tlsWithKey(8)},
      {"plain client, TLS listener", tlsWithKey(7), {}},
      {"TLS client, plain listener", {}, tlsWithKey(7)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    DiagLogCapture log;
    auto outcome = dial(testCase.server, testCase.client);
    EXPECT_EQ(outcome.serverCommands, 0u);
    EXPECT_TRUE(outcome.clientLost);
    EXPECT_TRUE(outcome.serverLost);
    EXPECT_TRUE(log.mentions("PeerConnection 連線失敗"));
  }
}

}  // namespace
