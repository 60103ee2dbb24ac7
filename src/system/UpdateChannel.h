#pragma once

#include <optional>
#include <string_view>

namespace orvessa {

// Which releases a computer follows, stored by its raw text under "orvessa.updateChannel".
enum class UpdateChannel {
  stable,   // the latest published release only
  preview,  // the newest release of any kind (an alpha build: the newest alpha release)
};

std::string_view rawValue(UpdateChannel channel);
// None for any text other than the two raw values.
std::optional<UpdateChannel> updateChannelFromRaw(std::string_view raw);

}  // namespace orvessa
