/*
 * Gives each transport state kind a fixed lowercase name.
 */
#include "net/TransportState.h"

namespace orvessa {

const char* TransportState::name(Kind kind) {
  switch (kind) {
    case Kind::setup: return "setup";
    case Kind::waiting: return "waiting";
    case Kind::preparing: return "preparing";
    case Kind::ready: return "ready";
    case Kind::failed: return "failed";
    case Kind::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enum, such as one cast from an integer.
  return "unknown";
}

}  // namespace orvessa
