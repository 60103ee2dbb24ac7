#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace orvessa::test {

// Another program on the test's X server (tests/tools/X11InputWitness.cpp): a window over the
// whole screen with the input focus that writes down every key and button it receives, or a
// client that holds the keyboard grab.
class WitnessClient {
 public:
  // Started and waited for (Qt's events run meanwhile) until it is ready; null when it never
  // said so, with what it said in `whyNot`.
  static std::unique_ptr<WitnessClient> watching(std::string& whyNot);
  static std::unique_ptr<WitnessClient> holdingKeyboardGrab(std::string& whyNot);

  // The server's answer to a grab another program tries now ("success", "already-grabbed", …);
  // a successful grab is let go at once.
  static std::string probeGrab(const std::string& device);

  // What it wrote after "ready": "key-press 38", "button-release 1", ...
  std::vector<std::string> received() const;
  // Runs Qt's events until `line` is among them or `limit` has passed.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit) const;
  void stop() { process_.stop(); }

 private:
  WitnessClient(const std::string& mode, const TempDir& folder);
  std::vector<std::string> allLines() const;

  std::string outputFile_;
  ChildProcess process_;
};

}  // namespace orvessa::test
