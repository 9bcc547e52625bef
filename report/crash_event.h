// The crash event: one analytics event about an unexpected end of the Wanderly. It runs in a
// program of its own (report/main.cpp), which the watchdog starts after a crash and
// waits for with a deadline, so that nothing the report meets (the network, TLS, SQLite, memory
// pressure) can keep the player from the relaunch.
#pragma once

#include <chrono>

#include "base/error.h"
#include "crash/request.h"

namespace oak::report {

// What the report keeps of the request's deadline for its own end (dropping the client and the
// runtime, closing the queue file) after the delivery wait.
inline constexpr std::chrono::milliseconds REPORT_END_MARGIN{250};

// Reports WANDERLY_UNEXPECTED_EXIT on a single-threaded runtime made for this one event and
// driven by the calling (main) thread until the analytics service returns, which it does by the
// request's deadline less REPORT_END_MARGIN; the runtime and every task left on it are gone when
// this returns. Returns what became of the event. Failures of the event are logged; the one error
// returned is an analytics client that cannot be built (libcurl cannot set up).
Result<crash::DeliveryResult> report_crash_event(const crash::CrashEventRequest& request);

}  // namespace oak::report
