#pragma once

#include <string_view>

namespace orvessa {

// How the log panel colours a line: by the first of these that the line's words match.
enum class LogLineTone { error, success, information, plain };

// "失敗", "錯誤" or "中斷": error; "已連線", "握手" or "成功": success; "廣播", "指令" or
// "鎖定": information; anything else plain.
LogLineTone toneOfLogLine(std::string_view line);

}  // namespace orvessa
