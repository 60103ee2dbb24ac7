#pragma once

#include <functional>

#include "ui/OrvessaTab.h"

namespace orvessa {

// The state the tray menu and the main window share: a request for the window's settings. The
// menu sets `advanced`; the window shows its security tab and sets it back to `home`. Main
// thread.
class OrvessaAppState {
 public:
  OrvessaTab tab() const { return tab_; }
  void setTab(OrvessaTab tab);

  // Called after every change of `tab`.
  std::function<void()> onTabChanged;

 private:
  OrvessaTab tab_ = OrvessaTab::home;
};

}  // namespace orvessa
