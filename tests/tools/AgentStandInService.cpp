// A stand-in for the student service, for the session agent's window tests: it listens on the
// agent socket given as its argument, admits every agent, and speaks the local channel's control
// messages. Lines on standard input drive it:
//   lock | unlock    the lock's state, sent to every agent now and to each one that connects
//   log TEXT         one on-screen log line
//   drop             closes every agent's link (a service restart, as the agent sees it)
// On standard output: "ready", then "agent" for each admitted agent and, for each request, its
// kind ("emergencyUnlock", "submitUnlock"; a password is never printed). Runs until its standard
// input closes.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "net/PeerConnection.h"
#include "net/UnixSocketListener.h"
#include "net/UnixStreamTransport.h"
#include "packets/AgentControlMessage.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

using namespace orvessa;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class StandIn {
 public:
  void admit(int fd) {
    WorkerPool& pool = WorkerPool::shared();
    auto io = pool.makeStrandQueue("standin.agent.io");
    auto link = PeerConnection::make(PeerConnection::Mode::server,
                                     UnixStreamTransport::makeServer(io, fd), io,
                                     pool.makeQueue("standin.main"), pool);
    PeerLink::Callbacks callbacks;
    callbacks.onAgentControl = [](Bytes body) {
      if (const auto message = AgentControlMessage::decode(body)) {
        say(std::string(AgentControlMessage::name(message->kind)));
      }
    };
    link->setCallbacks(std::move(callbacks));
    link->start();
    std::lock_guard guard(lock_);
    // As the service does: the whole state first, then the recent lines.
    link->sendAgentControl(state().encoded());
    for (const auto& line : lines_) link->sendAgentControl(logLine(line).encoded());
    links_.push_back(link);
    say("agent");
  }

  void setLocked(bool locked) {
    std::lock_guard guard(lock_);
    locked_ = locked;
    for (auto& link : links_) link->sendAgentControl(state().encoded());
  }
  void log(const std::string& line) {
    std::lock_guard guard(lock_);
    lines_.push_back(line);
    for (auto& link : links_) link->sendAgentControl(logLine(line).encoded());
  }
  void drop() {
    std::lock_guard guard(lock_);
    for (auto& link : links_) link->close();
    links_.clear();
  }

 private:
  AgentControlMessage state() const {
    AgentControlMessage message(AgentControlMessage::Kind::state);
    message.setFlag("locked", locked_);
    message.setFlag("unlockRequested", false);
    message.setFlag("inputBlocked", locked_);
    return message;
  }
  static AgentControlMessage logLine(const std::string& line) {
    return AgentControlMessage(AgentControlMessage::Kind::logLine, {{"line", line}});
  }

  std::mutex lock_;
  bool locked_ = false;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<PeerConnection>> links_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tool_agent_standin SOCKET\n";
    return 2;
  }
  StandIn standIn;
  std::string error;
  auto listener =
      UnixSocketListener::open(WorkerPool::shared().makeStrandQueue("standin.accept"), argv[1], error);
  if (!listener) {
    std::cerr << "cannot listen: " << error << "\n";
    return 1;
  }
  listener->start([&standIn](int fd) { standIn.admit(fd); });
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "lock") standIn.setLocked(true);
    if (line == "unlock") standIn.setLocked(false);
    if (line.starts_with("log ")) standIn.log(line.substr(4));
    if (line == "drop") standIn.drop();
  }
  listener->stop();
  standIn.drop();
  return 0;
}
