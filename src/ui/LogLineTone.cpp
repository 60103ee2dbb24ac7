/*
 * Assigns a log line one of four tones by searching it for fixed substrings. The lists are checked
 * in a fixed order, and the first list with a hit decides.
 */
#include "ui/LogLineTone.h"

#include <algorithm>
#include <array>

namespace orvessa {
namespace {

template <std::size_t N>
bool containsAny(std::string_view line, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [line](std::string_view word) { return line.find(word) != line.npos; });
}

}  // namespace

LogLineTone toneOfLogLine(std::string_view line) {
  static constexpr std::array<std::string_view, 3> errorWords{"失敗", "錯誤", "中斷"};
  static constexpr std::array<std::string_view, 3> successWords{"已連線", "握手", "成功"};
  static constexpr std::array<std::string_view, 3> informationWords{"廣播", "指令", "鎖定"};
  // Order decides ties: a line holding both an error word and a success word is an error, because
  // the error list is tested first.
  if (containsAny(line, errorWords)) return LogLineTone::error;
  if (containsAny(line, successWords)) return LogLineTone::success;
  if (containsAny(line, informationWords)) return LogLineTone::information;
  return LogLineTone::plain;
}

}  // namespace orvessa
