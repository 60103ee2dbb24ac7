#pragma once

#include <string_view>

namespace orvessa {

// Writes all of `bytes` to the descriptor `fd`, going on after a short write or an interrupted
// one; false, with errno saying why, when the file takes no more.
bool writeAll(int fd, std::string_view bytes);

}  // namespace orvessa
