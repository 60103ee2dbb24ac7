#pragma once

#include <string>

namespace orvessa {

// The node's answer to a SettingChange: done, or why not (the text the window shows; the setting
// is then left as it was).
struct SettingChangeAnswer {
  bool accepted = false;
  std::string text;
};

}  // namespace orvessa
