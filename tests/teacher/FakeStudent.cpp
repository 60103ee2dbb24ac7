
#include "FakeStudent.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa::test {

FakeStudent::FakeStudent() {
  std::string error;
  // Port 0 lets the system choose a free port.
  listener_ = TcpListener::open(WorkerPool::shared().makeStrandQueue("fake-student.listener"), 0, error);
  if (!listener_) throw std::runtime_error("cannot listen: " + error);
  listener_->start([this](AcceptedSocket socket) { accepted(std::move(socket)); });
}

FakeStudent::~FakeStudent() {
  // The listener stops first so no new link appears while the existing ones close. They are copied
  // under the lock and closed outside it.
  listener_->stop();
  std::vector<std::shared_ptr<PeerConnection>> links;
  {
    std::lock_guard guard(state_->lock);
    links = state_->links;
  }
  for (const auto& link : links) link->close();
}

void FakeStudent::accepted(AcceptedSocket socket) {
  auto link = PeerConnection::accepted(WorkerPool::shared(), std::move(socket),
                                       WorkerPool::shared().makeQueue("fake-student.command"),
                                       PeerLinkParameters{});
  std::weak_ptr<PeerConnection> weakLink = link;
  std::weak_ptr<State> weakState = state_;
  PeerConnection::Callbacks callbacks;
  callbacks.onCommand = [weakState, weakLink](const CommandMessage& message) {
    auto state = weakState.lock();
    auto link = weakLink.lock();
    if (!state || !link) return;
    // The reply goes out before the hello itself is recorded.
    if (message.type() == CommandType::hello) {
      link->send(CommandMessage::helloAck(PeerNodeRole::student, "fake-1", "Fake"));
    }
    std::lock_guard guard(state->lock);
    state->commands.push_back(message);
    // This wakes waitForCommand, which rechecks all recorded commands.
    state->changed.notify_all();
  };
  callbacks.onFrame = [weakState](Bytes bytes) {
    // Plain frames are recorded with false, FZT2 payloads with true.
    if (auto state = weakState.lock()) recordVideo(*state, {std::move(bytes), false});
  };
  callbacks.onFZT2 = [weakState](Bytes bytes) {
    if (auto state = weakState.lock()) recordVideo(*state, {std::move(bytes), true});
  };
  link->setCallbacks(std::move(callbacks));
  {
    std::lock_guard guard(state_->lock);
    state_->links.push_back(link);
  }
  link->start();
  link->send(CommandMessage::hello(PeerNodeRole::student, "fake-1", "Fake"));
}

void FakeStudent::recordVideo(State& state, Video video) {
  std::function<void(const Video&, std::size_t)> onVideo;
  std::size_t count = 0;
  {
    std::lock_guard guard(state.lock);
    state.videos.push_back(video);
    count = state.videos.size();
    onVideo = state.onVideo;
  }
  // Called outside the lock with the count including this video, so the first video gives 1.
  if (onVideo) onVideo(video, count);
}

void FakeStudent::setOnVideo(std::function<void(const Video&, std::size_t)> onVideo) {
  std::lock_guard guard(state_->lock);
  state_->onVideo = std::move(onVideo);
}

void FakeStudent::send(const CommandMessage& message) {
  std::shared_ptr<PeerConnection> link;
  {
    std::lock_guard guard(state_->lock);
    // Only the first accepted link is used; with no link yet, the message is dropped.
    if (!state_->links.empty()) link = state_->links.front();
  }
  if (link) link->send(message);
}

bool FakeStudent::waitForCommand(CommandType type, std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  // True as soon as any recorded command has the type, including ones recorded before the call;
  // false after the timeout.
  return state_->changed.wait_for(guard, timeout, [&] {
    return std::any_of(state_->commands.begin(), state_->commands.end(),
                       [&](const CommandMessage& m) { return m.type() == type; });
  });
}

std::vector<CommandMessage> FakeStudent::commands() const {
  std::lock_guard guard(state_->lock);
  return state_->commands;
}

std::vector<FakeStudent::Video> FakeStudent::videos() const {
  std::lock_guard guard(state_->lock);
  return state_->videos;
}

}  // namespace orvessa::test
