/*
 * Maps each reduced input event to its fate with one switch. Only a key-down that carries the
 * U-position flag plus command and shift becomes the hotkey, whatever option or control say.
 */
#include "guard/InputInterceptor.h"

namespace orvessa {

EventDisposition InputInterceptor::dispositionFor(const InputEvent& event) {
  using Kind = InputEvent::Kind;
  switch (event.kind) {
    case Kind::interceptionDisabled:
      return EventDisposition::reenableAndSwallow;
    case Kind::buttonDown:
    case Kind::buttonUp:
    case Kind::pointerMoved:
    case Kind::pointerDragged:
    case Kind::scroll:
      return EventDisposition::swallow;
    case Kind::keyDown:
      if (event.isKeyInUPosition && event.modifiers.command && event.modifiers.shift) {
        return EventDisposition::swallowAndRequestUnlock;
      }
      return EventDisposition::swallow;
    case Kind::keyUp:
      return EventDisposition::swallow;
    case Kind::modifiersChanged:
    case Kind::otherButtonDragged:
    case Kind::other:
      return EventDisposition::pass;
  }
  // This is reached only for a kind value outside the listed enumerators, and such an event
  // passes.
  return EventDisposition::pass;
}

}  // namespace orvessa
