/*
 * Keeps the on-screen list bounded: overlong lines are cut, the oldest lines go past 200, and each
 * change is reported to onChange.
 */
#include "control/OnScreenLog.h"

#include "control/PeerText.h"

namespace orvessa {

void OnScreenLog::append(std::string text) {
  if (text.size() > maxLineBytes) text = PeerText::forLog(text, maxLineBytes);
  lines_.push_back(std::move(text));
  while (lines_.size() > maxLines) lines_.pop_front();
  if (onChange) onChange(lines_.back(), false);
}

void OnScreenLog::clear() {
  lines_.clear();
  if (onChange) onChange({}, true);
}

}  // namespace orvessa
