/*
 * Decides whether a start belongs to the student service as its session agent. path picks the
 * socket, isPresent checks for a socket file there, serviceIsInstalled looks for an unmasked unit
 * under root, and servesAgents combines them.
 */
#include "student/AgentSocket.h"

#include <sys/stat.h>

#include "control/DiagLog.h"
#include "node/AgentClient.h"
#include "node/CommandListener.h"

namespace orvessa::AgentSocket {

std::string path(const std::vector<std::string>& arguments) {
  // A trailing option or an empty value is skipped; the first usable value wins.
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--agent-socket" && !arguments[i + 1].empty()) return arguments[i + 1];
  }
  return AgentClient::defaultSocketPath;
}

bool isPresent(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode);
}

bool serviceIsInstalled(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // In systemd's order: the first folder holding the name decides, and /dev/null there masks it.
  for (const char* folder : {"etc/systemd/system", "run/systemd/system", "usr/lib/systemd/system",
                             "lib/systemd/system"}) {
    const fs::path unit = root / folder / "orvessa-studentd.service";
    std::error_code error;
    // symlink_status counts a dangling link as present; a missing name tries the next folder.
    if (!fs::exists(fs::symlink_status(unit, error))) continue;
    const fs::path target = fs::read_symlink(unit, error);
    // A non-link makes read_symlink fail and counts as installed; the first found folder decides.
    return error || target != "/dev/null";
  }
  return false;
}

bool servesAgents(const std::vector<std::string>& arguments, const std::filesystem::path& root) {
  const std::string socket = path(arguments);
  if (isPresent(socket)) return true;
  return socket == AgentClient::defaultSocketPath && serviceIsInstalled(root);
}

void tellIfUnguarded(CommandListener& listener, const std::vector<std::string>& arguments) {
  if (isPresent(path(arguments))) return;
  const std::string notice = "⚠️ 此電腦未安裝學生服務：使用這台電腦的人可以結束本程式";
  DiagLog::log(notice);
  listener.appendLog(notice);
}

}  // namespace orvessa::AgentSocket
