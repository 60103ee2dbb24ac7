/*
 * Runs the agent's quit question. requestQuit checks the channel, shows a confirm dialog, with a
 * password field when the service says a password is stored, sends a numbered quitRequest and
 * files the granted callback under that number. receive matches quitResult by its "request" text,
 * then calls granted on acceptance or shows the service's text in a refusal alert. channelLost
 * drops every waiting request with a single refusal alert.
 */
#include "node/RemoteQuitApproval.h"

#include <optional>
#include <utility>

#include "guard/Alert.h"
#include "guard/AlertPresenter.h"
#include "guard/QuitGuard.h"
#include "packets/AgentControlMessage.h"

namespace orvessa {

using Kind = AgentControlMessage::Kind;

RemoteQuitApproval::RemoteQuitApproval(Services services) : services_(std::move(services)) {}

void RemoteQuitApproval::requestQuit(std::function<void()> granted) {
  // One question at a time: a second Ctrl+Q while the service thinks adds nothing.
  if (!waiting_.empty()) return;
  // A missing isConnected callback counts as not connected.
  if (!services_.isConnected || !services_.isConnected()) {
    refuse(serviceAwayText);
    return;
  }
  // A missing passwordStored callback counts as no password, so no field is shown.
  const bool stored = services_.passwordStored && services_.passwordStored();
  const std::string appName = QuitGuard::appName;
  Alert prompt{.style = Alert::Style::warning,
               .message = stored ? "需要密碼才能退出" : "退出「" + appName + "」？",
               .informativeText = std::string(quitLeavesTheLockText),
               .buttons = {"退出", "取消"},
               .secureField = std::nullopt};
  if (stored) {
    // The password text goes in front of the shared explanation, which stays last.
    prompt.informativeText = "「" + appName + "」已啟用退出保護。\n請輸入密碼以允許退出。\n\n" +
                             prompt.informativeText;
    prompt.secureField = Alert::SecureTextField{.placeholder = "退出密碼", .width = 240, .height = 24};
  }
  const AlertResponse response = services_.alerts.runModal(prompt);
  // Any answer but the first button ends here, with no request sent and no number spent.
  if (!response.isFirstButton()) return;

  const std::string request = std::to_string(nextRequest_++);
  AgentControlMessage message(Kind::quitRequest, {{"request", request}});
  // The typed text goes only into this message field.
  if (stored) message.fields["adminPassword"] = response.fieldText;
  // A failed send files nothing, so a later request can ask again.
  if (!services_.send || !services_.send(message)) {
    refuse(serviceAwayText);
    return;
  }
  waiting_.emplace(request, std::move(granted));
}

bool RemoteQuitApproval::receive(const AgentControlMessage& message) {
  if (message.kind != Kind::quitResult) return false;
  const auto found = waiting_.find(message.text("request"));
  // Still true: the message was a quitResult, even if no request was waiting for it.
  if (found == waiting_.end()) return true;  // not asked, or answered already
  auto granted = std::move(found->second);
  waiting_.erase(found);
  if (!message.flag("accepted")) {
    // A refusal shows the service's own text.
    refuse(message.text("text"));
  } else if (granted) {
    granted();
  }
  return true;
}

void RemoteQuitApproval::channelLost() {
  if (waiting_.empty()) return;
  waiting_.clear();
  // One alert, however many requests were waiting.
  refuse(serviceAwayText);
}

void RemoteQuitApproval::refuse(const std::string& text) {
  services_.alerts.runModal(Alert{.style = Alert::Style::critical,
                                  .message = "無法退出",
                                  .informativeText = text,
                                  .buttons = {"好"},
                                  .secureField = std::nullopt});
}

}  // namespace orvessa
