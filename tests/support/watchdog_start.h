// The one way tests and benchmarks start the real oak_watchdog. Every start names where a crash
// event would go: a local endpoint on 127.0.0.1, or nowhere (--skip-analytics). No run can post
// to the tracking endpoint of the build, whatever that build was configured with.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "tests/support/subprocess.h"

namespace oak::testing {

// A local stand-in endpoint: its URL (https://127.0.0.1:<port> or http://127.0.0.1:<port>, or a
// host name under the reserved .test domain for runs with a resolver of their own) and the
// certificate authority file that signs its certificate (empty for plain http).
struct LocalEndpoint {
  std::string url;
  std::string ca_file;
};
// No crash event at all: the run gets --skip-analytics, and still an endpoint where nothing
// listens, should the option ever be ignored.
struct SkipAnalytics {};
using AnalyticsTarget = std::variant<LocalEndpoint, SkipAnalytics>;

struct WatchdogStart {
  std::string program;                  // path of oak_watchdog
  std::vector<std::string> arguments;   // after the program path
  AnalyticsTarget analytics;            // required: there is no default
  // Extra "NAME=value"; never the endpoint or trust store, and https_proxy only on 127.0.0.1.
  std::vector<std::string> set_env{};
  // A command that starts the program given as its next argument, e.g. {"/bin/sh", "-c",
  // "exec \"$0\" \"$@\" <&-"}; empty runs the program directly.
  std::vector<std::string> wrapper{};
};

struct WatchdogCommand {
  std::vector<std::string> argv;
  std::vector<std::string> set_env;    // to set in the child's environment
  std::vector<std::string> unset_env;  // to remove from it (proxies, terminal settings)
};

// The command line and environment of `start`. Aborts with a message on standard error when the
// endpoint is not on 127.0.0.1 or the caller sets the endpoint or trust store itself.
WatchdogCommand watchdog_command(const WatchdogStart& start);

// Starts `start` with `options` (capture, standard input, working directory); the environment
// entries of the command are added to the options' own.
Subprocess start_watchdog(const WatchdogStart& start, SpawnOptions options = {});

}  // namespace oak::testing
