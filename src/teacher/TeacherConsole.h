#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace orvessa {

// Where orvessa-teacher writes: results on standard output, progress and errors on standard
// error, one whole line at a time from any thread.
class TeacherConsole {
 public:
  TeacherConsole(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void result(std::string_view line);
  void progress(std::string_view line);
  // "orvessa-teacher: {line}" on standard error.
  void error(std::string_view line);

 private:
  std::mutex lock_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace orvessa
