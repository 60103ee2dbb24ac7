/*
 * Stores the tab request and calls the listener only on a real change.
 */
#include "ui/OrvessaAppState.h"

namespace orvessa {

void OrvessaAppState::setTab(OrvessaTab tab) {
  if (tab_ == tab) return;
  tab_ = tab;
  if (onTabChanged) onTabChanged();
}

}  // namespace orvessa
