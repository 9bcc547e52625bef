// The report's reading of the request that the watchdog writes (report/request.h). Only the
// report program links it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "report/request.h"

namespace oak::report {

// Fails with "Cannot read the crash event request" and the reason as cause: not JSON, another
// version ("version {} is not {}"), or a member missing or of another type.
Result<CrashEventRequest> parse_request(std::string_view text);

}  // namespace oak::report
