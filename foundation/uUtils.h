// The foundation's utilities in one include: logging, configuration and
// instance identity, the main-thread hand-off, small helpers, response codes
// and the foundation's start-up and shut-down.
#ifndef BREVANTO_FOUNDATION_UUTILS_H_
#define BREVANTO_FOUNDATION_UUTILS_H_

#include "foundation/foundation_startup.h"
#include "foundation/helpers.h"
#include "foundation/log_mask.h"
#include "foundation/log_types.h"
#include "foundation/logging.h"
#include "foundation/response_codes.h"
#include "foundation/settings.h"
#include "foundation/synchronize.h"

#endif  // BREVANTO_FOUNDATION_UUTILS_H_
