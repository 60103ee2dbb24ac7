/*
 * Redirects the diagnostic log into the capture's temporary folder for its lifetime and reads that
 * file back, flushing first, with each line's prefix removed; contains and count compare whole
 * messages while mentions looks for a fragment.
 */
#include "support/DiagLogCapture.h"

#include <algorithm>
#include <fstream>

#include "control/AppPaths.h"
#include "control/DiagLog.h"

namespace orvessa::test {

DiagLogCapture::DiagLogCapture() { DiagLog::redirectForTesting(folder_ / "Orvessa-diag.log"); }

DiagLogCapture::~DiagLogCapture() {
  // Lines logged after the test go to a throw-away file, never to the real user's log.
  DiagLog::redirectForTesting(std::filesystem::temp_directory_path() / "orvessa-test-diag.log");
}

std::vector<std::string> DiagLogCapture::messages() const {
  // Without the flush, lines still queued would be missing from the file.
  DiagLog::flush();
  std::vector<std::string> result;
  std::ifstream file(folder_ / "Orvessa-diag.log");
  std::string line;
  while (std::getline(file, line)) {
    // "[process] [timestamp] message"
    const auto afterTime = line.find("] ", line.find("] [") + 3);
    // A line without the second "] " is kept whole.
    result.push_back(afterTime == std::string::npos ? line : line.substr(afterTime + 2));
  }
  return result;
}

bool DiagLogCapture::contains(const std::string& message) const { return count(message) > 0; }

std::size_t DiagLogCapture::count(const std::string& message) const {
  const auto lines = messages();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
}

bool DiagLogCapture::mentions(const std::string& fragment) const {
  const auto lines = messages();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(fragment) != std::string::npos;
  });
}

}  // namespace orvessa::test
