/*
 * Runs the session actions the service sends to the agent. `handle` dispatches on the message kind
 * and checks the one field that kind needs. It then either calls the matching system action or
 * logs a refusal through `refuse`. A wipe answers later through `reply`, echoing the request
 * number. Keep-awake is kept as a boolean state, so only changes reach the system actions, and
 * `serviceLost` releases it.
 */
#include "node/AgentActionExecutor.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "system/SystemActions.h"

namespace orvessa {

using Kind = AgentControlMessage::Kind;

AgentActionExecutor::AgentActionExecutor(Services services) : services_(std::move(services)) {}

AgentActionExecutor::~AgentActionExecutor() = default;

bool AgentActionExecutor::handle(const AgentControlMessage& message) {
  switch (message.kind) {
    case Kind::launchApplication: {
      const std::string applicationID = message.text("applicationID");
      if (applicationID.empty()) {
        refuse("launch refused: no application ID");
      } else {
        services_.actions.launchApplication(applicationID);
      }
      return true;
    }
    case Kind::wipeUserFolders: {
      const std::string request = message.text("request");
      if (request.empty()) {
        refuse("wipe refused: no request number");
        return true;
      }
      // The reply and request are copied into the callback because the wipe's report may arrive
      // after `handle` has returned; with no reply set, the report is dropped.
      auto reply = services_.reply;
      services_.actions.wipeUserFolders([reply, request](std::string report) {
        if (reply) reply(AgentControlMessage(Kind::wipeReport, {{"request", request}, {"report", report}}));
      });
      return true;
    }
    case Kind::setBrightness: {
      const std::string text = message.text("level");
      if (auto level = brightnessLevel(text)) {
        services_.actions.setBrightness(*level);
      } else {
        refuse("brightness refused: level \"" + text + "\" is not a number from 0 to 1");
      }
      return true;
    }
    case Kind::keepAwake: {
      const std::string engaged = message.text("engaged");
      if (engaged == "true" || engaged == "false") {
        setKeepAwake(engaged == "true");
      } else {
        refuse("keep-awake refused: engaged is \"" + engaged + "\", not true or false");
      }
      return true;
    }
    // Any other kind returns false, telling the caller this was not a session action.
    default:
      return false;
  }
}

void AgentActionExecutor::serviceLost() { setKeepAwake(false); }

void AgentActionExecutor::setKeepAwake(bool engaged) {
  // Repeated "true" messages engage only once, since only a change of state calls the actions.
  if (engaged == keepingAwake_) return;
  keepingAwake_ = engaged;
  if (engaged) {
    services_.actions.engageKeepAwake();
  } else {
    services_.actions.releaseKeepAwake();
  }
}

void AgentActionExecutor::refuse(const std::string& line) {
  if (services_.log) services_.log(line);
}

std::optional<float> AgentActionExecutor::brightnessLevel(const std::string& text) {
  // Digits and one point only: from_chars alone would also take "-0", "1e0", "inf" and "nan".
  if (text.empty() || text.size() > 16) return std::nullopt;
  bool point = false;
  // A second point, a sign, an exponent letter or a space ends the scan with none; "0.5.1" stops
  // at its second point.
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "1.5" passes the scan and the parse, but is refused here as above 1.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) return std::nullopt;
  return static_cast<float>(value);
}

}  // namespace orvessa
