#pragma once

#include "net/AcceptedSocket.h"
#include "net/PeerLinkParameters.h"

namespace orvessa {

// A connection a listening service accepted, not yet started, with the link parameters the
// listener was opened with: the owner wraps it with
// `PeerNetwork::acceptedLink(std::move(connection), commandQueue)`.
// Dropping it unwrapped closes the connection.
struct AcceptedConnection {
  AcceptedSocket socket;
  PeerLinkParameters parameters;
};

}  // namespace orvessa
