// The foundation's shared types in one include: the shared records,
// enumerations and stored-object base (shared_records.h), the API request
// records (uRequests.h), the protocol enumerations they carry
// (proto_enums.h), the response codes and TResultRecord (response_codes.h),
// date-times and the JSON layer.
#pragma once

#include "foundation/datetime.h"
#include "foundation/json.h"
#include "foundation/proto_enums.h"
#include "foundation/shared_records.h"
#include "foundation/uRequests.h"
#include "foundation/response_codes.h"
