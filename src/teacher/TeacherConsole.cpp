/*
 * Each method writes one whole line under one shared mutex, then flushes it, so lines from
 * concurrent callers do not mix.
 */
#include "teacher/TeacherConsole.h"

namespace orvessa {

void TeacherConsole::result(std::string_view line) {
  std::lock_guard guard(lock_);
  out_ << line << '\n';
  out_.flush();
}

void TeacherConsole::progress(std::string_view line) {
  std::lock_guard guard(lock_);
  err_ << line << '\n';
  err_.flush();
}

void TeacherConsole::error(std::string_view line) {
  std::lock_guard guard(lock_);
  // Only errors get this prefix, which sets them apart from progress lines on the same stream.
  err_ << "orvessa-teacher: " << line << '\n';
  err_.flush();
}

}  // namespace orvessa
