#include "system/BuildIdentity.h"

#include "control/AppPaths.h"

#ifndef ORVESSA_VERSION
#define ORVESSA_VERSION ""
#endif

namespace orvessa {

BuildIdentity BuildIdentity::current() {
  return {.applicationID = AppPaths::applicationID, .localDisplayVersion = ORVESSA_VERSION};
}

}  // namespace orvessa
