#pragma once

#include <string>

namespace orvessa {

// A random (version 4) UUID in its canonical upper-case text form: the identity this computer
// gives itself once, and the one a relay gives a student that registered without telling its
// own.
std::string randomUUID();

}  // namespace orvessa
