#pragma once

namespace orvessa {

// What an input interceptor does with one event.
enum class EventDisposition {
  pass,
  swallow,
  // The emergency-unlock hotkey: swallowed, and reported to the lock controller.
  swallowAndRequestUnlock,
  // The system disabled the interception: switch it back on, and drop the notice.
  reenableAndSwallow,
};

}  // namespace orvessa
