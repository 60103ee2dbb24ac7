#pragma once

#include <memory>

namespace orvessa {

class MulticastTransport;

// How a receive thread sees its transport: weakly, so a running thread never keeps the transport
// alive, and a thread whose transport is gone ends at its next loop turn.
struct WeakTransportBox {
  std::weak_ptr<MulticastTransport> transport;
};

}  // namespace orvessa
