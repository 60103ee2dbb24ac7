#pragma once

namespace orvessa {

// How the video pipeline receives the stream it decodes.
enum class StreamMode { none, unicast, multicast };

}  // namespace orvessa
