#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "system/Installation.h"
#include "system/LoginStartSwitch.h"

namespace orvessa {

// Starts the student when the user logs in and keeps it running: a systemd user unit, "org.orvessa.Student.service" in
// $XDG_CONFIG_HOME/systemd/user, with Restart=always and RestartSec=5, enabled the way
// `systemctl --user enable` would (a link in graphical-session.target.wants, made here directly,
// so that no running user manager is needed), plus an XDG autostart entry for desktops that never
// reach graphical-session.target. Like the launch agent, it takes effect at the next login.
// Stateless: the state is whether the unit file exists. Main queue; blocks while it writes.
//
// The package enables its own unit of the same name for every user (`systemctl --global enable`,
// a link under /etc/systemd/user) with an autostart entry of the same name in /etc/xdg/autostart.
// A user's own unit and entry take precedence over those by name, so either way one copy starts.
class LoginStartManager {
 public:
  // Why `enable` wrote nothing new; the description is what the main window shows.
  class LoginStartError {
   public:
    enum class Case {
      noExecutable,
      // A path that systemd refuses as a program to run (quotes, backslashes, control
      // characters): no escaping gets it through, so nothing is written.
      unsupportedExecutablePath,
      // A folder could not be made or a file not written; the description names it and why.
      fileNotWritten,
      // The package starts the program for every user of the computer: not a user's to change.
      startedForEveryUser,
    };

    static LoginStartError noExecutable();
    static LoginStartError unsupportedExecutablePath();
    static LoginStartError fileNotWritten(const std::filesystem::path& path,
                                          const std::string& reason);
    static LoginStartError startedForEveryUser();

    Case which() const { return case_; }
    const std::string& description() const { return description_; }

   private:
    LoginStartError(Case which, std::string description)
        : case_(which), description_(std::move(description)) {}

    Case case_;
    std::string description_;
  };

  static constexpr const char* graphicalSessionTarget = "graphical-session.target";
  // The status a copy of the program ends with when it finds another copy running (say, one the
  // user started from the menu before the session's unit started): the unit does not restart it
  // every few seconds for that.
  static constexpr int anotherCopyRunsExitStatus = 3;

  // <configHome>/systemd/user/org.orvessa.Student.service
  static std::filesystem::path unitPath();
  // <configHome>/systemd/user/graphical-session.target.wants/org.orvessa.Student.service
  static std::filesystem::path wantsLinkPath();
  // <configHome>/autostart/org.orvessa.Student.desktop
  static std::filesystem::path autostartEntryPath();

  // The computer's own configuration folder, where `systemctl --global` writes.
  static constexpr const char* systemConfigFolder = "/etc";
  // <systemConfig>/systemd/user/graphical-session.target.wants/org.orvessa.Student.service: the
  // link `systemctl --global enable` makes, and the package's postinst with it.
  static std::filesystem::path everyUserWantsLinkPath(
      const std::filesystem::path& systemConfig = systemConfigFolder);
  // Whether the unit starts for every user: its link for every user is there and the unit is not
  // masked for every user (`systemctl --global mask`, or the package's removal).
  static bool isEnabledForEveryUser(const std::filesystem::path& systemConfig = systemConfigFolder);

  // The window's start-at-login switch for a program installed as `kind`. A per-user tree's is
  // the user's own unit, as above. The package's program, while the package starts it for every
  // user, shows the switch on and refuses to turn it off (a technician's `systemctl --global
  // disable` does); otherwise it too is the user's own unit.
  static LoginStartSwitch windowSwitch(Installation::Kind kind,
                                       std::filesystem::path systemConfig = systemConfigFolder);

  // Whether the unit file exists, whoever wrote it.
  static bool isEnabled();

  // Writes the unit for the running program (/proc/self/exe), or for `executable`; none on
  // success. Every file is replaced atomically, and a failure removes what this call added, so a
  // failed enable leaves the files as they were.
  static std::optional<LoginStartError> enable();
  static std::optional<LoginStartError> enable(const std::filesystem::path& executable);

  // Removes the unit, its link and the autostart entry; what is absent or cannot be removed is
  // passed over.
  static void disable();

  // The value of ExecStart= that runs `executable` (absolute) with no argument but its own path,
  // by systemd's quoting, specifier and variable rules; none when systemd cannot run such a path.
  static std::optional<std::string> execStartValue(const std::string& executable);
  // The unit file's text around that value.
  static std::string unitContents(const std::string& execStart);
  // The autostart entry's text.
  static std::string autostartEntryContents();

  LoginStartManager() = delete;
};

}  // namespace orvessa
