#pragma once

#include <string>

namespace orvessa {

// The states a link's transport passes through; `error` is set for waiting and failed.
struct TransportState {
  enum class Kind { setup, waiting, preparing, ready, failed, cancelled };

  Kind kind = Kind::setup;
  std::string error;
  // A failure of an accepted connection's setup that the authentication-failure throttle has
  // taken, to log once per source with the others: the link writes no line of its own for it.
  bool isLoggedPerSource = false;

  bool isReady() const { return kind == Kind::ready; }
  bool isFinal() const { return kind == Kind::failed || kind == Kind::cancelled; }
  static const char* name(Kind kind);
};

}  // namespace orvessa
