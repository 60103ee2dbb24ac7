// A classroom PIN changed while the student runs (the window's security tab) reaches its TLS at
// once: on real loopback sockets, the listening service started under the old PIN serves a
// teacher with the new one and refuses the old one, without a restart.

#include <gtest/gtest.h>

#include <mutex>

#include "LinkTestKit.h"
#include "PskGuesser.h"
#include "control/ClassroomAuth.h"
#include "control/ClassroomTestContext.h"
#include "control/CommandMessage.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerTransport.h"
#include "net/SocketPeerNetwork.h"
#include "runtime/WorkerPool.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// The student's advertised listener; each accepted connection becomes a started link whose
// events `events` records.
class ListeningStudent {
 public:
  ListeningStudent() {
    advertiser_ = network_->advertiser("student", 0, PeerNodeRole::student, "id", nullptr);
    auto network = network_;
    auto state = state_;
    auto queue = queue_;
    const auto error = advertiser_->start([network, state, queue](AcceptedConnection connection) {
      auto link = network->acceptedLink(std::move(connection), queue);
      std::lock_guard guard(state->lock);
      state->events.attach(*link);
      link->start();
      state->links.push_back(std::move(link));
    });
    EXPECT_FALSE(error);
  }
  ~ListeningStudent() {
    advertiser_->stop();
    std::lock_guard guard(state_->lock);
    for (auto& link : state_->links) link->close();
  }
  std::uint16_t port() const { return advertiser_->actualPort().value_or(0); }
  LinkEvents& events() { return state_->events; }

 private:
  struct State {
    std::mutex lock;
    LinkEvents events;
    std::vector<std::shared_ptr<PeerLink>> links;
  };
  std::shared_ptr<SocketPeerNetwork> network_ =
      std::make_shared<SocketPeerNetwork>(WorkerPool::shared());
  std::shared_ptr<SerialQueue> queue_ = WorkerPool::shared().makeQueue("test.commands");
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<PeerAdvertiser> advertiser_;
};

TEST(ClassroomPINChangeTest, ANewPINKeysTheRunningListenersTLSForTheNextConnection) {
  ClassroomTestContext classroom;
  classroom.install();
  ClassroomAuth::setClassroomPIN("13572468", classroom);
  DiagLogCapture log;
  ListeningStudent student;
  ASSERT_NE(student.port(), 0);
  ASSERT_EQ(PskGuesser::forPIN("13572468")->attempt("127.0.0.1", student.port()),
            PskGuesser::Result::accepted);

  // Typed on the security tab while the service runs.
  ClassroomAuth::setClassroomPIN("24681357", classroom);

  // A teacher with the new PIN: TLS keyed from it, and a signed command that is served.
  auto teacher = PeerConnection::connectTo(WorkerPool::shared(), loopback(student.port()),
                                           WorkerPool::shared().makeQueue("test.teacher"),
                                           PeerTransport::webSocketParameters(classroom));
  LinkEvents teacherEvents;
  teacherEvents.attach(*teacher);
  teacher->send(CommandMessage(CommandType::ping, "teacher-1", "Teacher", "new pin"));
  teacher->start();
  EXPECT_TRUE(student.events().waitFor([](const auto& all) {
    return std::any_of(all.begin(), all.end(),
                       [](auto& e) { return e.kind == "command" && e.text == "new pin"; });
  })) << "the teacher with the new PIN was not served";
  EXPECT_EQ(teacherEvents.count("lost"), 0u);
  teacher->close();

  // The old PIN no longer opens it.
  EXPECT_EQ(PskGuesser::forPIN("13572468")->attempt("127.0.0.1", student.port()),
            PskGuesser::Result::refused);
}

}  // namespace
