/*
 * Maps update channels to and from their stored text; every channel other than preview is written
 * as "stable".
 */
#include "system/UpdateChannel.h"

namespace orvessa {

std::string_view rawValue(UpdateChannel channel) {
  return channel == UpdateChannel::preview ? "preview" : "stable";
}

std::optional<UpdateChannel> updateChannelFromRaw(std::string_view raw) {
  if (raw == "stable") return UpdateChannel::stable;
  if (raw == "preview") return UpdateChannel::preview;
  return std::nullopt;
}

}  // namespace orvessa
