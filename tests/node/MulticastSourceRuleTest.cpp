// Which senders a student takes unsigned multicast from, in the setups classrooms have: the
// teacher's multicast does not always leave from the address of the link that started it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ListenerFixture.h"
#include "node/StreamControl.h"
#include "node/TeacherSourceAddresses.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

std::uint32_t ip(const char* dotted) { return ::inet_addr(dotted); }

// The teacher's wired interface (where its multicast leaves), its Wi-Fi, a relay, and a
// stranger on the same network sending from its own address.
constexpr const char* wired = "10.0.0.5";
constexpr const char* wifi = "10.0.1.5";
constexpr const char* relay = "10.0.0.9";
constexpr const char* stranger = "10.0.0.66";

std::string greeting(const char* role, const std::vector<std::string>& sources) {
  std::string list;
  for (const auto& source : sources) list += (list.empty() ? "\"" : ",\"") + source + "\"";
  return std::string("{\"role\":\"") + role + "\",\"nodeID\":\"node-1\",\"nodeName\":\"Node\"," +
         "\"multicastSources\":[" + list + "]}";
}

struct MulticastSourceRuleTest : CommandListenerTest {
  bool takes(const char* dotted) const {
    return audioPort->accepted.takesSender(ip(dotted)) &&
           pipeline->acceptedMulticastSources().takesSender(ip(dotted));
  }
};

TEST_F(MulticastSourceRuleTest, TheTeachersMulticastIsTakenInEverySetupAndAStrangersNever) {
  struct Case {
    const char* what;
    // Links the teacher (or its relay) as the setup does and says what it says; returns the
    // link the teacher's commands come over.
    std::function<std::shared_ptr<FakePeerLink>(MulticastSourceRuleTest&)> link;
    std::vector<const char*> taken;
    // Whether a stranger sends a stream of its own beside the teacher's from the start.
    bool strangerSends = true;
  };
  const std::vector<Case> cases = {
      {"a teacher linked over IPv6 names its IPv4 addresses in its greeting",
       [](MulticastSourceRuleTest& t) {
         auto link = std::make_shared<FakePeerLink>();
         t.listener->acceptPeerLink(link, std::nullopt);  // an IPv6 peer has no IPv4 address
         link->becomeReady();
         t.receive(*link, teacher(CommandType::hello, greeting("teacher", {wired})));
         return link;
       },
       {wired}},
      {"a teacher linked over Wi-Fi whose multicast leaves by its wired interface",
       [](MulticastSourceRuleTest& t) {
         auto link = std::make_shared<FakePeerLink>();
         t.listener->acceptPeerLink(link, ip(wifi));
         link->becomeReady();
         t.receive(*link, teacher(CommandType::hello, greeting("teacher", {wifi, wired})));
         return link;
       },
       {wired, wifi}},
      {"students behind a relay, which names its teacher's addresses",
       [](MulticastSourceRuleTest& t) {
         auto link = std::make_shared<FakePeerLink>();
         t.listener->acceptPeerLink(link, ip(relay));
         link->becomeReady();
         t.receive(*link, CommandMessage(CommandType::hello, "relay-1", "Relay", "relay"));
         t.receive(*link, CommandMessage(CommandType::relayRegister, "relay-1", "Relay",
                                         greeting("relay", {wired})));
         return link;
       },
       {wired, relay}},
      {"an upstream named by host name: the address the link reached",
       [](MulticastSourceRuleTest& t) {
         t.startListener({"orvessa-student", "--port", "0", "--upstream", "teacher.lan:4600"});
         auto link = t.network->outgoing.back();
         link->becomeReady(ip(wired));
         t.scheduler.runUntilIdle();
         return link;
       },
       {wired}},
      {"a remote teacher naming loopback, multicast, broadcast or a name is not believed",
       [](MulticastSourceRuleTest& t) {
         auto link = std::make_shared<FakePeerLink>();
         t.listener->acceptPeerLink(link, ip(wired));
         link->becomeReady();
         t.receive(*link, teacher(CommandType::hello,
                                  greeting("teacher", {"127.0.0.1", "239.255.42.99",
                                                       "255.255.255.255", "0.0.0.0",
                                                       "teacher.lan", "10.0.0.5 "})));
         return link;
       },
       {wired}},
      {"an older teacher over IPv6 that names nothing: its multicast, the only stream, is taken",
       [](MulticastSourceRuleTest& t) {
         auto link = std::make_shared<FakePeerLink>();
         t.listener->acceptPeerLink(link, std::nullopt);
         link->becomeReady();
         t.receive(*link, teacher(CommandType::hello, "teacher"));
         return link;
       },
       {wired}, false},
      {"students behind an older relay that names nothing: the teacher's stream is the only one",
       [](MulticastSourceRuleTest& t) {
         auto link = std::make_shared<FakePeerLink>();
         t.listener->acceptPeerLink(link, ip(relay));
         link->becomeReady();
         t.receive(*link, CommandMessage(CommandType::hello, "relay-1", "Relay", "relay"));
         return link;
       },
       {wired, relay}, false},
      {"an upstream named by host name reached over IPv6, naming nothing",
       [](MulticastSourceRuleTest& t) {
         t.startListener({"orvessa-student", "--port", "0", "--upstream", "teacher.lan:4600"});
         auto link = t.network->outgoing.back();
         link->becomeReady(std::nullopt);
         t.scheduler.runUntilIdle();
         return link;
       },
       {wired}, false},
      {"an older teacher over IPv6 while a stranger streams too: neither is taken",
       [](MulticastSourceRuleTest& t) {
         auto link = std::make_shared<FakePeerLink>();
         t.listener->acceptPeerLink(link, std::nullopt);
         link->becomeReady();
         return link;
       },
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startListener({"orvessa-student", "--port", "0"});
    auto link = c.link(*this);
    receive(*link, teacher(CommandType::streamStart, "multicast"));
    // The teacher's multicast leaves by its wired interface, for as long as it takes to judge.
    for (int round = 0; round < StreamControl::roundsToTakeLoneSender + 1; ++round) {
      audioPort->sendFrom(ip(wired), 100);
      if (c.strangerSends) audioPort->sendFrom(ip(stranger), 100);
      scheduler.advance(StreamControl::senderWatchRound);
    }
    for (const char* address : c.taken) EXPECT_TRUE(takes(address)) << address;
    EXPECT_FALSE(takes(stranger));
    if (c.taken.empty()) EXPECT_FALSE(takes(wired));
    EXPECT_FALSE(takes("127.0.0.1"));
    EXPECT_FALSE(takes("239.255.42.99"));

    // The names go with the link that gave them.
    link->lose();
    scheduler.runUntilIdle();
    for (const char* address : c.taken) EXPECT_FALSE(takes(address)) << address << " after loss";
  }
}

TEST(TeacherSourceAddressesTest, NamesAreBoundedPerLinkAndInAllAndCountOnlyOnceALinkIsHeard) {
  TeacherSourceAddresses sources;
  std::vector<std::shared_ptr<PeerLink>> links;
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("10.1.0." + std::to_string(i + 1));
  for (int l = 0; l < 6; ++l) {
    auto link = std::make_shared<FakePeerLink>();
    links.push_back(link);
    sources.linkOpened(*link, ip(("10.0.0." + std::to_string(l + 1)).c_str()));
    // Named before any command got through: kept, but not counted yet.
    EXPECT_FALSE(sources.linkNamed(*link, many));
  }
  EXPECT_TRUE(sources.addresses(links).empty());
  EXPECT_TRUE(sources.commandAdmitted(*links[0]));
  // Its own address and the first 8 names (the same names from every link are counted once).
  EXPECT_EQ(sources.addresses(links).size(), 1 + TeacherSourceAddresses::maxNamedPerLink);
  for (auto& link : links) sources.commandAdmitted(*link);
  EXPECT_EQ(sources.addresses(links).size(), 6 + TeacherSourceAddresses::maxNamedPerLink);

  // Different names from every link: never more than the cap in all.
  for (int l = 0; l < 6; ++l) {
    std::vector<std::string> own;
    for (int i = 0; i < 8; ++i) own.push_back("10.2." + std::to_string(l) + "." + std::to_string(i + 1));
    EXPECT_TRUE(sources.linkNamed(*links[l], own));
  }
  EXPECT_EQ(sources.addresses(links).size(), TeacherSourceAddresses::maxSources);
}

}  // namespace
