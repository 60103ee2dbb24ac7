// The throttle on real loopback sockets: the student's own listener, a peer guessing the PIN with
// wrong TLS-PSK keys from 127.0.0.2, and the teacher with the right PIN from 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PskGuesser.h"
#include "control/ClassroomTestContext.h"
#include "net/PeerAdvertiser.h"
#include "net/SocketPeerNetwork.h"
#include "runtime/WorkerPool.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* classroomPIN = "2468";

// A student's listening service: every accepted connection becomes a started link.
class StudentListener {
 public:
  explicit StudentListener(std::shared_ptr<SocketPeerNetwork> shared =
                               std::make_shared<SocketPeerNetwork>(WorkerPool::shared()))
      : network_(std::move(shared)) {
    advertiser_ = network_->advertiser("student", 0, PeerNodeRole::student, "id", nullptr);
    auto network = network_;
    auto links = links_;
    auto queue = queue_;
    const auto error = advertiser_->start([network, links, queue](AcceptedConnection connection) {
      auto link = network->acceptedLink(std::move(connection), queue);
      link->start();
      std::lock_guard guard(links->lock);
      links->all.push_back(std::move(link));
    });
    EXPECT_FALSE(error);
  }
  ~StudentListener() {
    advertiser_->stop();
    std::lock_guard guard(links_->lock);
    for (auto& link : links_->all) link->close();
  }
  std::uint16_t port() const { return advertiser_->actualPort().value_or(0); }
  const std::shared_ptr<SocketPeerNetwork>& network() const { return network_; }

 private:
  struct Links {
    std::mutex lock;
    std::vector<std::shared_ptr<PeerLink>> all;
  };
  std::shared_ptr<SocketPeerNetwork> network_;
  std::shared_ptr<SerialQueue> queue_ = WorkerPool::shared().makeQueue("test.commands");
  std::shared_ptr<Links> links_ = std::make_shared<Links>();
  std::shared_ptr<PeerAdvertiser> advertiser_;
};

TEST(AuthFailureThrottleSocketTest, TheTeacherGetsInAtOnceWhileAGuesserIsSlowedDown) {
  ClassroomTestContext classroom({"orvessa-student", "--classroom-pin", classroomPIN});
  classroom.install();
  DiagLogCapture log;
  StudentListener student;
  ASSERT_NE(student.port(), 0);

  // Guesses one after another, as fast as the student answers, for two seconds.
  std::atomic<int> guesses{0};
  std::atomic<bool> stop{false};
  std::thread guesser([&] {
    const auto wrongPIN = PskGuesser::forPIN("1357");
    const auto end = SteadyClock::now() + 2s;
    while (!stop && SteadyClock::now() < end) {
      if (wrongPIN->attempt("127.0.0.2", student.port(), 3s) != PskGuesser::Result::refused) break;
      ++guesses;
    }
  });
  std::this_thread::sleep_for(1s);
  const auto teacher = PskGuesser::forPIN(classroomPIN);
  const auto started = SteadyClock::now();
  const auto result = teacher->attempt("127.0.0.1", student.port());
  const auto waited = SteadyClock::now() - started;
  guesser.join();

  EXPECT_EQ(result, PskGuesser::Result::accepted);
  EXPECT_LT(waited, 500ms) << "the teacher waited behind the guesser";
  // 0, 0.25, 0.75 and 1.75 s: at most a handful in two seconds, where nothing would allow
  // thousands.
  EXPECT_LE(guesses.load(), 6) << guesses.load() << " guesses in two seconds";
  EXPECT_GE(guesses.load(), 2);
}

// A relay listens on a second port (for its students) besides the main one: a guess on one
// counts on the other, or a guesser would simply alternate.
TEST(AuthFailureThrottleSocketTest, EveryListenerOfTheNodeSharesTheRecordOfAnAddress) {
  ClassroomTestContext classroom({"orvessa-student", "--classroom-pin", classroomPIN});
  classroom.install();
  DiagLogCapture log;
  StudentListener main;
  StudentListener downlink(main.network());
  const auto wrongPIN = PskGuesser::forPIN("1357");
  ASSERT_EQ(wrongPIN->attempt("127.0.0.3", main.port()), PskGuesser::Result::refused);
  // The guesser hears the refusal a moment before the student has counted it.
  for (int i = 0; i < 200 && !log.mentions("（來源 127.0.0.3）"); ++i) std::this_thread::sleep_for(5ms);
  const auto started = SteadyClock::now();
  EXPECT_EQ(wrongPIN->attempt("127.0.0.3", downlink.port()), PskGuesser::Result::refused);
  EXPECT_GE(SteadyClock::now() - started, 200ms) << "the second listener did not hold it";
  // One line for the address, with it.
  EXPECT_TRUE(log.mentions("加密連線（TLS-PSK）建立失敗：對方使用的教室 PIN 與本機不同"));
}

}  // namespace
