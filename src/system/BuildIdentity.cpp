/*
 * Fills `BuildIdentity` from the application ID in `AppPaths` and from the macros the build
 * passes.
 */
#include "system/BuildIdentity.h"

#include "control/AppPaths.h"

#ifndef ORVESSA_VERSION
// Without this macro the version is empty, which `BuildIdentity` reads as unknown.
#define ORVESSA_VERSION ""
#endif
#ifndef ORVESSA_ALPHA_BUILD
#define ORVESSA_ALPHA_BUILD 0
#endif

namespace orvessa {

BuildIdentity BuildIdentity::current() {
  return {.applicationID = AppPaths::applicationID,
          .localDisplayVersion = ORVESSA_VERSION,
          .isAlphaBuild = ORVESSA_ALPHA_BUILD != 0};
}

}  // namespace orvessa
