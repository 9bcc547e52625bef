// The process's error-report hub. It hands what it is given to the installed client; with no
// client installed (the case in the watchdog) it discards everything, so nothing leaves the
// process. Tests install a recording client to see what was captured.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"

namespace oak::report_hub {

class Client {
 public:
  virtual ~Client() = default;
  // An ERROR record of the log, reported as an error event.
  virtual void capture_log_event(log::Level level, std::string_view target,
                                 std::string_view message) = 0;
  // A WARN or INFO record of the log, kept as a breadcrumb for later events.
  virtual void add_breadcrumb(log::Level level, std::string_view target,
                              std::string_view message) = 0;
};

// Installs `client` (or none) and returns the previous one. Meant for start-up and tests.
std::shared_ptr<Client> set_client(std::shared_ptr<Client> client);

// Offers a log record to the hub: ERROR as an event, WARN and INFO as breadcrumbs, DEBUG and
// TRACE not at all.
void offer_log_record(const log::Record& record);

}  // namespace oak::report_hub
