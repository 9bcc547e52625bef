#include "tests/support/watchdog_start.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace oak::testing {
namespace {

// Nothing listens on the discard port of the loopback address in the test machines; a watchdog
// that ignored --skip-analytics would fail to connect rather than reach anyone.
constexpr std::string_view NOWHERE = "https://127.0.0.1:9";

[[noreturn]] void refuse(std::string_view why) {
  std::fprintf(stderr, "watchdog_command: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

// 127.0.0.1, or a name under the reserved .test domain, which no public resolver answers: only a
// test's own resolver (the offline runs) could make it lead anywhere.
bool local(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!url.starts_with(scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
    return host.size() < rest.size() && (host == "127.0.0.1" || host.ends_with(".test"));
  }
  return false;
}

}  // namespace

WatchdogCommand watchdog_command(const WatchdogStart& start) {
  if (start.program.empty()) refuse("no program");
  for (const auto& variable : start.set_env) {
    if (variable.starts_with("OAK_TRACKING_ENDPOINT=") || variable.starts_with("SSL_CERT_")) {
      refuse("the endpoint and its trust store come from the analytics target: " + variable);
    }
    if (variable.starts_with("https_proxy=") && !local(variable.substr(variable.find('=') + 1))) {
      refuse("not a local proxy: " + variable);
    }
  }
  WatchdogCommand command;
  command.argv = start.wrapper;
  command.argv.push_back(start.program);
  command.argv.insert(command.argv.end(), start.arguments.begin(), start.arguments.end());
  command.set_env = start.set_env;
  if (const auto* endpoint = std::get_if<LocalEndpoint>(&start.analytics)) {
    if (!local(endpoint->url)) refuse("not a local endpoint: " + endpoint->url);
    command.set_env.push_back("OAK_TRACKING_ENDPOINT=" + endpoint->url);
    if (!endpoint->ca_file.empty()) command.set_env.push_back("SSL_CERT_FILE=" + endpoint->ca_file);
  } else {
    command.argv.push_back("--skip-analytics");
    command.set_env.push_back("OAK_TRACKING_ENDPOINT=" + std::string(NOWHERE));
  }
  // A proxy would take the request elsewhere; the terminal settings change the console lines.
  command.unset_env = {"NO_COLOR",    "TERM",      "https_proxy", "HTTPS_PROXY",
                       "all_proxy",   "ALL_PROXY", "SSL_CERT_DIR"};
  // A local proxy that the caller names is kept.
  std::erase_if(command.unset_env, [&](const std::string& name) {
    return std::ranges::any_of(start.set_env, [&](const std::string& variable) {
      return variable.starts_with(name + "=");
    });
  });
  return command;
}

Subprocess start_watchdog(const WatchdogStart& start, SpawnOptions options) {
  WatchdogCommand command = watchdog_command(start);
  options.set_env.insert(options.set_env.end(), command.set_env.begin(), command.set_env.end());
  options.unset_env.insert(options.unset_env.end(), command.unset_env.begin(),
                           command.unset_env.end());
  return Subprocess::start(std::move(command.argv), std::move(options));
}

}  // namespace oak::testing
