#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace orvessa::test {

// Points the diagnostic log at a file in a temporary folder for the life of the capture, so a
// test can read back exactly the lines the code under test wrote.
class DiagLogCapture {
 public:
  DiagLogCapture();
  ~DiagLogCapture();

  // Every line written so far (after waiting for the log queue), without the
  // "[process] [time] " prefix.
  std::vector<std::string> messages() const;
  bool contains(const std::string& message) const;
  std::size_t count(const std::string& message) const;
  // True when some line contains `fragment` anywhere.
  bool mentions(const std::string& fragment) const;

 private:
  TempDir folder_;
};

}  // namespace orvessa::test
