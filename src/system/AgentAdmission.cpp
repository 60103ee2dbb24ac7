/*
 * Checks a peer against the login manager's record of its session in a fixed order: lookup error,
 * no session, other uid, non-user class, non-graphical type, other seat, inactive, already served.
 * The first failed check is logged and returned as the reason. A peer that passes every check has
 * its session ID put in the served set until release.
 */
#include "system/AgentAdmission.h"

#include <utility>

namespace orvessa {
namespace {

std::string who(const PeerCredentials& peer) {
  return "uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid);
}

// Only these two types count as graphical; any other type, including an empty one, is refused.
bool isGraphical(const std::string& type) { return type == "x11" || type == "wayland"; }

}  // namespace

AgentAdmission::AgentAdmission(SessionDirectory& sessions,
                               std::function<void(const std::string&)> log, std::string seat)
    : sessions_(sessions), log_(std::move(log)), seat_(std::move(seat)) {}

AgentAdmission::Decision AgentAdmission::admit(const PeerCredentials& peer) {
  const SessionDirectory::Lookup lookup = sessions_.sessionOfProcess(peer.pid);
  if (!lookup.error.empty()) {
    return refuse(peer, "無法向登入管理員 (logind) 查詢工作階段：" + lookup.error);
  }
  if (!lookup.session) return refuse(peer, "連線的程式不屬於任何登入工作階段");
  const LoginSession& session = *lookup.session;
  const std::string named = "工作階段 " + session.id;
  // A process may have changed its user after its session began (su, setpriv): the session
  // must be the peer's own.
  if (session.uid != peer.uid) {
    return refuse(peer, named + " 屬於 uid " + std::to_string(session.uid) + "，不是連線者的");
  }
  if (session.sessionClass != "user") {
    return refuse(peer, named + " 不是使用者工作階段（類別 " + session.sessionClass + "）");
  }
  if (!isGraphical(session.type)) {
    return refuse(peer, named + " 不是圖形工作階段（類型 " + session.type + "）");
  }
  if (session.seat != seat_) {
    return refuse(peer, named + " 不在本機座位 " + seat_ + " 上" +
                            (session.seat.empty() ? "（沒有座位）" : "（座位 " + session.seat + "）"));
  }
  if (!session.active) return refuse(peer, named + " 目前不在前景（未啟用）");
  bool taken = false;
  {
    std::lock_guard guard(lock_);
    // insert returns false for an ID already present, so checking and claiming are one locked step
    // and two agents racing for one session cannot both be admitted.
    taken = !served_.insert(session.id).second;
  }
  if (taken) return refuse(peer, named + " 已有代理程式連線");
  if (log_) log_("代理程式已連線：" + named + "（" + who(peer) + "）");
  return Decision{true, session.id, {}};
}

void AgentAdmission::release(const std::string& sessionID) {
  std::lock_guard guard(lock_);
  served_.erase(sessionID);
}

AgentAdmission::Decision AgentAdmission::refuse(const PeerCredentials& peer, std::string reason) {
  if (log_) log_("拒絕代理程式連線（" + who(peer) + "）：" + reason);
  return Decision{false, {}, std::move(reason)};
}

}  // namespace orvessa
