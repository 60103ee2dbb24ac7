#pragma once

namespace orvessa {

// One keyboard or pointer event as an input interceptor sees it, reduced to what decides its
// fate. Platform implementations translate their own events into this.
struct InputEvent {
  enum class Kind {
    keyDown,
    keyUp,
    modifiersChanged,
    buttonDown,    // left, right or other pointer button
    buttonUp,
    pointerMoved,
    pointerDragged,  // with the left or right button held
    otherButtonDragged,
    scroll,
    // The system switched the interception off (it took too long, or the user overrode it).
    interceptionDisabled,
    other,
  };

  // Modifier keys held; `command` is ⌘ on a Mac keyboard and Super on a PC one.
  struct Modifiers {
    bool command = false;
    bool shift = false;
    bool option = false;
    bool control = false;
  };

  Kind kind = Kind::other;
  // The key in the position of U on a US layout, whatever layout is active.
  bool isKeyInUPosition = false;
  Modifiers modifiers;
};

}  // namespace orvessa
