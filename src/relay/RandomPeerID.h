#pragma once

#include <string>

namespace orvessa {

// A random (version 4) UUID in upper-case text: the identity of a student that registered
// without telling its own.
std::string randomPeerID();

}  // namespace orvessa
