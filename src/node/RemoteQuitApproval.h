#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "guard/QuitApproval.h"

namespace orvessa {

class AlertPresenter;
struct AgentControlMessage;

// The session agent's quit, which the service decides: it alone holds the administrator
// password's hash. The person is told that quitting leaves the lock and the teacher's control
// as they are (the service keeps them), asked for the password where one is stored, and the
// request goes to the service (`quitRequest`, numbered); its `quitResult` lets the agent end or
// says why not. While the service is away nobody can check, so nobody quits that way. What is
// typed is never logged. Main queue.
class RemoteQuitApproval final : public QuitApproval {
 public:
  struct Services {
    AlertPresenter& alerts;
    // Carries a message to the service; false (nothing sent) while not connected.
    std::function<bool(const AgentControlMessage&)> send;
    // Whether the service is connected now, and whether it says a password is stored.
    std::function<bool()> isConnected;
    std::function<bool()> passwordStored;
  };

  static constexpr const char* quitLeavesTheLockText =
      "退出只會關閉本視窗與鎖定畫面；鎖定狀態與教師端的課堂管控由 Orvessa 服務保持，不受影響。";
  static constexpr const char* serviceAwayText =
      "與 Orvessa 服務的連線已中斷，無法確認管理員密碼。";

  explicit RemoteQuitApproval(Services services);

  void requestQuit(std::function<void()> granted) override;
  // A message from the service: true when it was a `quitResult`.
  bool receive(const AgentControlMessage& message);
  // The channel to the service is gone: the quits still waiting are refused.
  void channelLost();

 private:
  void refuse(const std::string& text);

  Services services_;
  std::uint64_t nextRequest_ = 1;
  std::map<std::string, std::function<void()>> waiting_;
};

}  // namespace orvessa
