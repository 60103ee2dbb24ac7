#pragma once

#include <functional>
#include <memory>
#include <string>

#include "guard/LockModel.h"
#include "guard/LockScreenKey.h"
#include "platform/linux/EvdevKeyTranslator.h"

namespace orvessa {

// A session agent's typing on the lock screen while the input guard holds the keyboard: the
// service forwards the guard's key events, and this turns them, with the session's keymap, into
// the keys the unlock panel takes (the characters typed, Backspace, Enter, Escape).
//
// Every event of a lock passes through the keymap, so modifiers held before the panel opened
// count; but only while the unlock window is open does a key reach the panel. Outside a lock
// nothing is kept: each lock reads the session's keymap afresh at its first key. The keys are
// never logged. Main queue only.
class GuardKeyTyping {
 public:
  using TranslatorFactory = std::function<std::unique_ptr<EvdevKeyTranslator>(std::string& error)>;
  using Type = std::function<void(const LockScreenKey&)>;
  using Log = std::function<void(const std::string&)>;

  GuardKeyTyping(std::shared_ptr<LockModel> lock, TranslatorFactory translators, Type type, Log log);
  ~GuardKeyTyping();
  GuardKeyTyping(const GuardKeyTyping&) = delete;
  GuardKeyTyping& operator=(const GuardKeyTyping&) = delete;

  // One key event as the guard gave it: evdev code; value 0 up, 1 down, 2 auto-repeat.
  void keyEvent(unsigned short code, int value);

 private:
  std::shared_ptr<LockModel> lock_;
  TranslatorFactory translators_;
  Type type_;
  Log log_;
  std::unique_ptr<EvdevKeyTranslator> translator_;
  LockModel::ChangeObserverToken observer_ = 0;
};

}  // namespace orvessa
