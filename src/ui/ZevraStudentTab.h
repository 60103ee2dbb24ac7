#pragma once

#include <array>
#include <string_view>

namespace orvessa {

// The main window's tabs, in the order of their buttons; each one's title is its identity.
enum class ZevraStudentTab { stream, security, diagnostics, about };

inline constexpr std::array<ZevraStudentTab, 4> allStudentTabs{
    ZevraStudentTab::stream, ZevraStudentTab::security, ZevraStudentTab::diagnostics,
    ZevraStudentTab::about};

constexpr std::string_view tabTitle(ZevraStudentTab tab) {
  switch (tab) {
    case ZevraStudentTab::stream:
      return "廣播接收";
    case ZevraStudentTab::security:
      return "安全防護";
    case ZevraStudentTab::diagnostics:
      return "系統診斷";
    case ZevraStudentTab::about:
      return "關於";
  }
  return "";
}

}  // namespace orvessa
