// The process's error-report hub. It hands what it is given to the installed client; with no
// client installed (the case in the watchdog) it discards everything, so nothing leaves the
// process. Tests install a recording client to see what was captured.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace oak::report_hub {

// What a scope adds to the reports captured inside it: tags, extra values and the grouping
// fingerprint (empty: the client's default grouping).
struct Scope {
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extra;
  std::vector<std::string> fingerprint;
  bool operator==(const Scope&) const = default;
};

class Client {
 public:
  virtual ~Client() = default;
  // An ERROR record of the log, reported as an error event.
  virtual void capture_log_event(log::Level level, std::string_view target,
                                 std::string_view message) = 0;
  // A WARN or INFO record of the log, kept as a breadcrumb for later events.
  virtual void add_breadcrumb(log::Level level, std::string_view target,
                              std::string_view message) = 0;
  // A message captured explicitly, with the scope in force on the capturing thread.
  virtual void capture_message(std::string_view /*message*/, log::Level /*level*/,
                               const Scope& /*scope*/) {}
};

// Installs `client` (or none) and returns the previous one. Meant for start-up and tests.
std::shared_ptr<Client> set_client(std::shared_ptr<Client> client);

// A scope opened on the calling thread's hub, closed when the guard goes. Scopes nest: a report
// carries the tags and extra values of every open scope (inner ones win on equal keys) and the
// innermost non-empty fingerprint.
class ScopeGuard {
 public:
  ScopeGuard();
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void set_tag(std::string key, std::string value);
  void set_extra(std::string key, nlohmann::json value);
  void set_fingerprint(std::vector<std::string> fingerprint);

 private:
  std::size_t depth_;
};

// Captures `message` at `level` with the scopes open on this thread; discarded when no client is
// installed.
void capture_message(std::string_view message, log::Level level);

// Offers a log record to the hub: ERROR as an event, WARN and INFO as breadcrumbs, DEBUG and
// TRACE not at all.
void offer_log_record(const log::Record& record);

}  // namespace oak::report_hub
