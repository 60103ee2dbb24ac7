#pragma once

#include <string>

namespace orvessa {

// The states a link's transport passes through; `error` is set for waiting and failed.
struct TransportState {
  enum class Kind { setup, waiting, preparing, ready, failed, cancelled };

  Kind kind = Kind::setup;
  std::string error;

  bool isReady() const { return kind == Kind::ready; }
  bool isFinal() const { return kind == Kind::failed || kind == Kind::cancelled; }
  static const char* name(Kind kind);
};

}  // namespace orvessa
