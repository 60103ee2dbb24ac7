/*
 * Feeds one session agent the lock's and the node's state, and acts on the control messages it
 * sends back. `start` registers a kiosk change observer that holds the session only weakly, then
 * sends the full state and replays the recent log lines. `stateChanged` merges notices into one
 * posted `sendState` per queue turn, using `statePending_`. Incoming bytes are decoded and
 * dispatched by kind: unlock requests go to the kiosk, setting changes go to the node's settings
 * with an answer that may come later, and quit requests go to the admin password check. After
 * `stop`, `send`, `handle` and `stateChanged` do nothing.
 */
#include "node/AgentSession.h"

#include <optional>
#include <utility>

#include "guard/AdminPasswordCheck.h"
#include "guard/KioskModeController.h"
#include "node/NodeControlMessages.h"
#include "node/NodeView.h"

namespace orvessa {

using Kind = AgentControlMessage::Kind;

// Sessions must be owned by a shared_ptr, because `start`, `stateChanged` and `changeSetting` call
// `weak_from_this`, which is empty for an object no shared_ptr owns.
std::shared_ptr<AgentSession> AgentSession::create(Services services, std::string sessionID) {
  return std::make_shared<AgentSession>(std::move(services), std::move(sessionID));
}

AgentSession::AgentSession(Services services, std::string sessionID)
    : services_(std::move(services)), sessionID_(std::move(sessionID)) {}

AgentSession::~AgentSession() {
  // Covers a session destroyed without `stop`; an id of 0 means no observer is registered.
  if (kioskObserver_ != 0 && services_.kiosk) services_.kiosk->removeChangeObserver(kioskObserver_);
}

void AgentSession::start() {
  // The id check keeps a second `start` from registering twice. The lambda holds only a weak
  // pointer, so a notice that comes after the session is gone does nothing.
  if (services_.kiosk && kioskObserver_ == 0) {
    std::weak_ptr<AgentSession> weak = weak_from_this();
    kioskObserver_ = services_.kiosk->addChangeObserver([weak] {
      if (auto self = weak.lock()) self->stateChanged();
    });
  }
  sendState();
  if (services_.recentLogLines) {
    for (const auto& line : services_.recentLogLines()) logLine(line);
  }
}

void AgentSession::stop() {
  stopped_ = true;
  if (kioskObserver_ != 0 && services_.kiosk) services_.kiosk->removeChangeObserver(kioskObserver_);
  kioskObserver_ = 0;
}

void AgentSession::stateChanged() {
  // Three kiosk changes in one turn post one task. `sendState` clears the flag, so a change after
  // that posts again.
  if (stopped_ || statePending_) return;
  statePending_ = true;
  std::weak_ptr<AgentSession> weak = weak_from_this();
  // Posting lets every change of this turn settle before one state goes out. If the session is
  // destroyed before the task runs, the weak lock fails and nothing is sent.
  services_.mainQueue->post([weak] {
    if (auto self = weak.lock()) self->sendState();
  });
}

AgentControlMessage AgentSession::stateMessage() const {
  AgentControlMessage message(Kind::state);
  // The `unlockHint` and `inputNotBlockedReason` keys written below overwrite any the node's
  // fields carry.
  if (services_.nodeFields) message.fields = services_.nodeFields();
  const KioskModeController* kiosk = services_.kiosk.get();
  // With no kiosk, all three flags are false and both texts are empty, so the agent still gets
  // every key.
  message.setFlag("locked", kiosk && kiosk->isLocked());
  message.setFlag("unlockRequested", kiosk && kiosk->unlockRequested());
  message.setFlag("inputBlocked", kiosk && kiosk->isInputBlocked());
  message.fields["unlockHint"] = kiosk ? kiosk->unlockHint().value_or("") : "";
  message.fields["inputNotBlockedReason"] = kiosk ? kiosk->inputNotBlockedReason() : "";
  return message;
}

void AgentSession::sendState() {
  // Cleared before sending, so any change noticed from here on schedules another state.
  statePending_ = false;
  send(stateMessage());
}

void AgentSession::logLine(const std::string& line) {
  send(AgentControlMessage(Kind::logLine, {{"line", line}}));
}

void AgentSession::send(const AgentControlMessage& message) {
  // After `stop`, or with no send hook, state, log lines and answers are all dropped without a log
  // line.
  if (stopped_ || !services_.send) return;
  services_.send(message);
}

void AgentSession::handle(ByteView body) {
  // Bytes that fail to decode produce only a diagnostic line; the agent gets no reply.
  if (const std::optional<AgentControlMessage> message = AgentControlMessage::decode(body)) {
    handle(*message);
  } else {
    unreadableMessage();
  }
}

void AgentSession::unreadableMessage() {
  if (stopped_ || !services_.log) return;
  services_.log("工作階段代理程式送來無法解讀的訊息，已略過");
}

void AgentSession::handle(const AgentControlMessage& message) {
  if (stopped_) return;
  switch (message.kind) {
    case Kind::emergencyUnlock:
      if (services_.kiosk) services_.kiosk->requestEmergencyUnlock();
      break;
    case Kind::submitUnlock:
      if (services_.kiosk) services_.kiosk->submitUnlock(message.text("password"));
      // The answer is the next state, whether or not the attempt changed a field.
      stateChanged();
      break;
    case Kind::changeSetting:
      changeSetting(message);
      break;
    case Kind::quitRequest:
      answerQuit(message);
      break;
    case Kind::wipeReport:
      if (services_.onWipeReport) {
        services_.onWipeReport(message.text("request"), message.text("report"));
      }
      break;
    default:
      // What only the service sends is no request when it comes from the agent.
      if (services_.log) {
        services_.log("工作階段代理程式送來不該由它發出的訊息（" +
                      std::string(AgentControlMessage::name(message.kind)) + "），已略過");
      }
      break;
  }
}

void AgentSession::changeSetting(const AgentControlMessage& message) {
  const std::string request = message.text("request");
  const std::optional<SettingChange> change = NodeControlMessages::settingChange(message);
  // An unknown setting is answered at once with a failed result that carries the agent's request
  // id, so the agent can match the reply.
  if (!change) {
    if (services_.log) services_.log("工作階段代理程式要求變更不明的設定，已拒絕");
    send(NodeControlMessages::settingResult(request, {false, "⚠️ 不明的設定，未變更"}));
    return;
  }
  std::weak_ptr<AgentSession> weak = weak_from_this();
  // The answer may arrive on a later turn. `request` is captured by value and the session weakly,
  // so an answer for a destroyed session is dropped.
  services_.settings.changeSetting(*change, [weak, request](const SettingChangeAnswer& answer) {
    auto self = weak.lock();
    if (!self) return;
    self->send(NodeControlMessages::settingResult(request, answer));
    // A change the window shows (relay mode, the PIN's state) reaches it with the next state.
    self->stateChanged();
  });
}

// Quitting the agent leaves the lock and the node as they are (they are this process's), but
// the agent is what shows the lock: with a password stored, only the person who knows it may
// take the lock windows and the window away.
void AgentSession::answerQuit(const AgentControlMessage& message) {
  // An absent field becomes nullopt rather than an empty string, so the check can tell "not given"
  // from an empty password.
  const auto found = message.fields.find("adminPassword");
  const std::optional<std::string> password =
      found == message.fields.end() ? std::nullopt : std::optional<std::string>(found->second);
  bool accepted = false;
  std::string text;
  // Only `noPasswordStored` and `right` accept, and on acceptance `text` stays empty. Every other
  // result refuses, with a line the agent can show.
  switch (services_.adminPassword.check(password)) {
    case AdminPasswordCheck::Result::noPasswordStored:
    case AdminPasswordCheck::Result::right:
      accepted = true;
      break;
    case AdminPasswordCheck::Result::missing:
      text = "未輸入管理員密碼。";
      break;
    case AdminPasswordCheck::Result::wrong:
      text = "管理員密碼不正確，請再試一次。";
      break;
    case AdminPasswordCheck::Result::recordLost:
      text = "管理員密碼紀錄已遺失，請由教師端重新設定管理員密碼。";
      break;
    case AdminPasswordCheck::Result::paused:
      text = "管理員密碼錯誤次數過多，請稍後再試。";
      break;
  }
  if (services_.log) {
    services_.log("工作階段代理程式要求退出（工作階段 " + sessionID_ + "）：" +
                  (accepted ? "已允許；鎖定與課堂管控不受影響" : "已拒絕"));
  }
  // The reply echoes the request id so the agent can pair it with its quit request.
  AgentControlMessage result(Kind::quitResult, {{"request", message.text("request")}, {"text", text}});
  result.setFlag("accepted", accepted);
  send(result);
}

}  // namespace orvessa
