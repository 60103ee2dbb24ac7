// A relay tells its students where its teacher's multicast comes from: the students' links run
// to the relay, but the teacher's multicast reaches them straight from the teacher.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RelayEngineFixture.h"
#include "relay/RelayRegisterPayload.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

std::string teacherGreeting(std::vector<std::string> sources) {
  RelayRegisterPayload payload;
  payload.role = PeerNodeRole::teacher;
  payload.nodeID = "teacher-id";
  payload.nodeName = "Teacher A";
  payload.multicastSources = std::move(sources);
  return payload.toJSON().dump();
}

// The sources of every relayRegister the student was sent, in order.
std::vector<std::vector<std::string>> toldSources(const FakePeerLink& student) {
  std::vector<std::vector<std::string>> told;
  for (const auto& message : student.sentOfType(CommandType::relayRegister)) {
    const auto payload = RelayRegisterPayload::fromJSONText(message.payload().value_or(""));
    EXPECT_TRUE(payload && payload->role == PeerNodeRole::relay);
    if (payload) told.push_back(payload->multicastSources);
  }
  return told;
}

using Told = std::vector<std::vector<std::string>>;

struct RelayTeacherSourcesTest : RelayEngineFixture {};

TEST_F(RelayTeacherSourcesTest, StudentsLearnTheTeachersAddressesBeforeTheStreamAndOnEveryChange) {
  auto teacherLink = std::make_shared<FakePeerLink>();
  engine->acceptPeer(teacherLink, ::inet_addr("10.0.0.5"));
  teacherLink->receive(CommandMessage(CommandType::hello, "teacher-id", "Teacher A",
                                      teacherGreeting({"10.0.0.6", "10.0.0.5", "not-an-address"})));
  command(teacherLink, CommandType::streamStart, "multicast", "teacher-id");

  // A student registering now hears of the sources before its stream starts.
  auto late = student("Late");
  EXPECT_EQ(toldSources(*late), (Told{{"10.0.0.5", "10.0.0.6"}}));
  std::vector<CommandType> order;
  for (const auto& message : late->sent) order.push_back(message.type());
  EXPECT_EQ(order, (std::vector<CommandType>{CommandType::hello, CommandType::helloAck,
                                             CommandType::relayRegister, CommandType::streamStart}));

  // The teacher names other interfaces: told again; the same greeting again tells nothing.
  teacherLink->receive(CommandMessage(CommandType::hello, "teacher-id", "Teacher A",
                                      teacherGreeting({"10.0.1.5"})));
  teacherLink->receive(CommandMessage(CommandType::hello, "teacher-id", "Teacher A",
                                      teacherGreeting({"10.0.1.5"})));
  // A bare greeting names nothing new and leaves the names as they are.
  teacherLink->receive(CommandMessage::hello(PeerNodeRole::teacher, "teacher-id", "Teacher A"));
  EXPECT_EQ(toldSources(*late), (Told{{"10.0.0.5", "10.0.0.6"}, {"10.0.0.5", "10.0.1.5"}}));

  // The teacher gone: the students hear that there is nothing to take any more.
  teacherLink->lose();
  EXPECT_EQ(toldSources(*late).back(), std::vector<std::string>{});
}

TEST_F(RelayTeacherSourcesTest, ATeacherDialledByNameIsWhereItsLinkWentAndAnIPv6OneNamesItself) {
  auto early = student("Early");
  engine->connectUpstream("teacher.lan", 4477);
  ASSERT_EQ(network->outgoing.size(), 1u);
  EXPECT_TRUE(toldSources(*early).empty()) << "nothing is known before the link is set up";
  network->outgoing[0]->becomeReady(::inet_addr("10.0.0.5"));
  EXPECT_EQ(toldSources(*early), (Told{{"10.0.0.5"}}));

  // After it, a teacher over IPv6 (no IPv4 address of its link) is known only by what it names.
  network->outgoing[0]->lose();
  auto teacherLink = std::make_shared<FakePeerLink>();
  engine->acceptPeer(teacherLink, std::nullopt);
  teacherLink->receive(CommandMessage(CommandType::hello, "teacher-id", "Teacher A",
                                      teacherGreeting({"10.0.0.7"})));
  EXPECT_EQ(toldSources(*early), (Told{{"10.0.0.5"}, {}, {"10.0.0.7"}}));
}

}  // namespace
