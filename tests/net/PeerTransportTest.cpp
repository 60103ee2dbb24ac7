/*
 * Checks how PeerTransport turns a classroom context into link parameters and endpoints. With a
 * classroom PIN and TLS not disabled, the parameters carry a pre-shared key derived from the PIN
 * by ClassroomAuth. Without a PIN they are plain TCP, whatever the TLS switch or stored preference
 * says. The endpoint tests show host text being trimmed, IPv6 addresses bracketed in the URL, port
 * 0 becoming 4477, and text that cannot form a URL kept as host and port only.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/ClassroomAuth.h"
#include "control/ClassroomTestContext.h"
#include "control/PreferenceKeys.h"
#include "net/PeerTransport.h"

namespace {

using orvessa::ClassroomAuth;
using orvessa::PeerEndpoint;
using orvessa::PeerTransport;
using orvessa::test::ClassroomTestContext;

// Both the command-line switch and the stored preference ask for TLS here, yet without a PIN no
// key exists, so tls stays empty; 16777216 is 16 MiB, the same message limit the receive tests
// hit.
TEST(PeerTransportParameters, PlainTCPWithoutAPINEvenWhenTheSwitchIsOn) {
  ClassroomTestContext classroom({"app", "--enable-tls"});
  classroom.store().writeFlag(orvessa::PreferenceKeys::transportTLS, true);
  const auto parameters = PeerTransport::webSocketParameters(classroom);
  EXPECT_FALSE(parameters.tls.has_value());
  EXPECT_TRUE(parameters.tcp.noDelay);
  EXPECT_TRUE(parameters.tcp.keepAlive);
  EXPECT_EQ(parameters.tcp.keepAliveIdle, std::chrono::seconds(5));
  EXPECT_EQ(parameters.tcp.keepAliveInterval, std::chrono::seconds(2));
  EXPECT_EQ(parameters.tcp.keepAliveCount, 3);
  EXPECT_EQ(parameters.webSocket.version, 13);
  EXPECT_TRUE(parameters.webSocket.answerPingsAutomatically);
  EXPECT_EQ(parameters.webSocket.maxMessageSize, 16777216u);
  EXPECT_TRUE(parameters.reuseLocalAddress);
  // Without a PIN the URL is plain too: the switch only counts when there is a key.
  EXPECT_EQ(PeerTransport::endpoint("10.0.0.2", 0, classroom).url, "ws://10.0.0.2:4477/");
}

TEST(PeerTransportParameters, PreSharedKeyFromThePINWhenTLSIsOn) {
  ClassroomTestContext classroom({"app", "--classroom-pin", "1234"});
  const auto parameters = PeerTransport::webSocketParameters(classroom);
  ASSERT_TRUE(parameters.tls.has_value());
  // value() throws when no key can be derived, which fails the test instead of comparing against
  // nothing.
  const auto key = ClassroomAuth::derivedKeyData("1234").value();
  EXPECT_EQ(parameters.tls->key, std::vector<std::uint8_t>(key.begin(), key.end()));
  EXPECT_EQ(parameters.tls->identity, "fyplwzg-fwvcfmqqg-hrf");
  EXPECT_EQ(parameters.tls->identity.size(), 21u);
  EXPECT_EQ(parameters.tls->cipherSuite, 0x00A8);
  EXPECT_EQ(parameters.tls->cipherName, "PSK-AES128-GCM-SHA256");

  // --disable-tls wins over a PIN: the same PIN without the switch gave a key above.
  ClassroomTestContext switchedOff({"app", "--classroom-pin", "1234", "--disable-tls"});
  EXPECT_FALSE(PeerTransport::webSocketParameters(switchedOff).tls.has_value());
}

// A link keeps the parameters it was made with; only links made later see a new PIN.
TEST(PeerTransportParameters, AreAValueTakenAtCreation) {
  ClassroomTestContext classroom;
  ClassroomAuth::setClassroomPIN("1111", classroom);
  const auto before = PeerTransport::webSocketParameters(classroom);
  ClassroomAuth::setClassroomPIN("2222", classroom);
  const auto after = PeerTransport::webSocketParameters(classroom);
  ASSERT_TRUE(before.tls && after.tls);
  EXPECT_NE(before.tls->key, after.tls->key);
  const auto key = ClassroomAuth::derivedKeyData("1111").value();
  EXPECT_EQ(before.tls->key, std::vector<std::uint8_t>(key.begin(), key.end()));
}

TEST(PeerTransportEndpoint, BuildsWebSocketURLsWithBracketedIPv6) {
  ClassroomTestContext plain;
  ClassroomTestContext secure({"app", "--classroom-pin", "1234"});
  // Each tuple holds a context, the host text, the requested port and the expected endpoint; a
  // port of 0 gives 4477, and a bracketed IPv6 host loses its brackets in the host field but keeps
  // them in the URL.
  const std::vector<std::tuple<const orvessa::ClassroomContext*, std::string, std::uint16_t,
                               PeerEndpoint>>
      cases = {
          {&plain.context(), " 192.168.1.20\n", 0,
           {"ws://192.168.1.20:4477/", "192.168.1.20", 4477, "/"}},
          {&plain.context(), "fe80::1", 0, {"ws://[fe80::1]:4477/", "fe80::1", 4477, "/"}},
          {&plain.context(), "[fe80::1]", 900, {"ws://[fe80::1]:900/", "fe80::1", 900, "/"}},
          {&plain.context(), "teacher.local", 4478,
           {"ws://teacher.local:4478/", "teacher.local", 4478, "/"}},
          {&secure.context(), "10.0.0.5", 4477, {"wss://10.0.0.5:4477/", "10.0.0.5", 4477, "/"}},
      };
  for (const auto& [context, host, port, expected] : cases) {
    EXPECT_EQ(PeerTransport::endpoint(host, port, *context), expected) << host;
  }
}

TEST(PeerTransportEndpoint, FallsBackToHostAndPortWhenTheTextIsNoURL) {
  ClassroomTestContext plain;
  // A space, an IPv6 zone suffix, angle brackets or non-ASCII text leave the URL empty while the
  // trimmed host and the default port are still returned.
  for (const std::string host : {"two words", "fe80::1%eth0", "bad<host>", "主機"}) {
    const auto endpoint = PeerTransport::endpoint(" " + host + " ", 0, plain);
    EXPECT_EQ(endpoint, (PeerEndpoint{std::nullopt, host, 4477, "/"})) << host;
  }
}

// endpoint without a context reads the installed one, so setting a PIN on it switches later URLs
// from ws to wss.
TEST(PeerTransportEndpoint, TheInstalledContextDecidesTheScheme) {
  ClassroomTestContext classroom;
  classroom.install();
  EXPECT_EQ(PeerTransport::endpoint("h").url, "ws://h:4477/");
  ClassroomAuth::setClassroomPIN("1234");
  EXPECT_EQ(PeerTransport::endpoint("h").url, "wss://h:4477/");
  EXPECT_EQ(PeerTransport::serviceType, "_classroom-ctrl._tcp.");
}

}  // namespace
