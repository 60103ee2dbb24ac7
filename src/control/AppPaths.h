#pragma once

#include <filesystem>

namespace orvessa {

// Where the program keeps its files, following the XDG base-directory variables so that tests
// can point HOME, XDG_CONFIG_HOME and XDG_STATE_HOME at a temporary folder.
namespace AppPaths {

// The freedesktop application ID: desktop-file name, systemd unit name.
inline constexpr const char* applicationID = "org.orvessa.Student";

std::filesystem::path home();
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path stateHome();   // $XDG_STATE_HOME or ~/.local/state
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share

std::filesystem::path preferencesFile();  // <configHome>/orvessa/preferences.json
std::filesystem::path diagLogFile();      // <stateHome>/orvessa/Orvessa-diag.log
std::filesystem::path userUnitFolder();   // <configHome>/systemd/user
std::filesystem::path autostartFolder();  // <configHome>/autostart

}  // namespace AppPaths
}  // namespace orvessa
