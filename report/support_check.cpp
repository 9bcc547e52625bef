/*
 * Two checks cover what a crash report depends on, the analytics queue file and the tracking
 * endpoint, and each returns a list of marked findings. The queue check examines the path itself
 * before SQLite opens it, then sorts a failed read into held by another process, no table yet, or
 * unreadable. The endpoint check works out the URL and the proxy route, makes one timed connection
 * attempt, and turns its outcome into a finding per stage in network order, returning at the stage
 * that failed. The text helpers take user names and passwords out of the URLs that are shown.
 */
#include "report/support_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/analytics/service.h"
#include "core/installs.h"
#include "crash/check_line.h"
#include "tracking/curl.h"
#include "tracking/http.h"
#include "tracking/queue/event_queue.h"
#include "tracking/queue/sqlite.h"

namespace oak::report {
namespace {

using crash::add;
using crash::check_line;
using crash::Mark;
using crash::size_text;

// The timeout message prints this value's count() followed by "s", so the unit has to stay
// seconds.
constexpr auto ENDPOINT_LIMIT = std::chrono::seconds(5);

// Each unit is kept until the next would reach two, so truncation costs little and "1 days" cannot
// appear: 119 gives "119 s", 7199 gives "119 min", 172799 gives "47 h" and 172800 gives "2 days".
std::string age_text(std::int64_t seconds) {
  if (seconds < 120) return fmt::format("{} s", seconds);
  if (seconds < 2 * 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{} h", seconds / 3600);
  return fmt::format("{} days", seconds / 86400);
}

// A URL as it may be shown: without a user name or password before the host.
std::string without_credentials(std::string_view url) {
  // A proxy variable may hold no scheme; the host part then starts at 0. For "u:p@box:80" the '@'
  // is found at 3 and the result is "box:80".
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Cutting at the first '/', '?' or '#' keeps an '@' in a path or query from being taken for the
  // end of the credentials. The last '@' before that point counts, so a password that itself
  // contains one is removed whole.
  const std::size_t end = url.find_first_of("/?#", host);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

// The proxy that libcurl takes from the environment for an https URL, and the variable it came
// from; no_proxy may still exempt the endpoint's host.
std::optional<std::pair<std::string, std::string>> environment_proxy() {
  // The order decides which variable wins: the https names come before the general ones, and lower
  // case before upper case. An empty value counts as unset and the search moves on.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = ::getenv(name);
    if (value != nullptr && *value != '\0') return std::pair{std::string(name), std::string(value)};
  }
  return std::nullopt;
}

// Names whichever of OpenSSL's two override variables are set, joined by a comma, so that a
// certificate failure shows which roots were in use.
std::string trust_store_text() {
  std::string text;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = ::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (!text.empty()) text += ", ";
    text += fmt::format("{}={}", name, value);
  }
  return text.empty() ? "the system's trust store" : text;
}

}  // namespace

Findings check_queue() {
  Findings findings;
  constexpr std::string_view SUBJECT = "queue";
  auto directory = core::locate_app_directory();
  if (!directory) {
    add(findings, Mark::Fail, SUBJECT, directory.error().full_form());
    return findings;
  }
  const std::string path = tracking::queue_database_path(*directory);
  struct stat status {};
  // lstat looks at the path itself, so a symbolic link is reported as not a regular file instead
  // of being followed to its target.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      add(findings, Mark::Ok, SUBJECT, fmt::format("{} is not there yet: nothing waits", path));
    } else {
      add(findings, Mark::Fail, SUBJECT, fmt::format("{}: {}", path, errno_text(errno)));
    }
    return findings;
  }
  if (!S_ISREG(status.st_mode)) {
    add(findings, Mark::Fail, SUBJECT, fmt::format("{} is not a regular file", path));
    return findings;
  }
  // Read-only, never created, never through a link: the check changes nothing.
  const auto summary = tracking::read_queue_summary(path);
  if (summary) {
    const auto rows = summary->rows;
    const auto age = summary->oldest_age_seconds;
    add(findings, Mark::Ok, SUBJECT,
        rows == 0 ? fmt::format("{} opened; no event waits", path)
                  : fmt::format("{} opened; {} waiting, the oldest {} old; the next run that opens "
                                "the queue sends them",
                                path, rows, age_text(age)));
    return findings;
  }
  // SQLite's extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, SQLITE_BUSY. Comparing the full code would miss such variants.
  const int primary = summary.error().code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    add(findings, Mark::Warn, SUBJECT,
        fmt::format("{} is held by another process (the launcher keeps it while it runs); a crash "
                    "event meanwhile is kept in memory only and is lost if it cannot be delivered "
                    "within the report's wait",
                    path));
  } else if (summary.error().message.find("no such table") != std::string::npos) {
    // SQLite reports an absent table under its general SQLITE_ERROR code, so the message text is
    // what tells this harmless state from a real failure.
    add(findings, Mark::Ok, SUBJECT, fmt::format("{} holds no queue yet: nothing waits", path));
  } else {
    add(findings, Mark::Fail, SUBJECT,
        fmt::format("{} cannot be read: {}", path, summary.error().text()));
  }
  return findings;
}

Findings check_endpoint() {
  using Stage = tracking::HttpClient::ConnectionCheck::Stage;
  Findings findings;
  const std::string url = core::analytics::tracking_endpoint();
  const std::string shown = without_credentials(url);
  if (!url.starts_with("https://")) {
    add(findings, Mark::Fail, "endpoint",
        fmt::format("{} is not an https URL; events are sent "
                    "over https only",
                    shown));
    return findings;
  }
  const auto proxy = environment_proxy();
  const char* no_proxy = ::getenv("no_proxy") ? ::getenv("no_proxy") : ::getenv("NO_PROXY");
  std::string route = proxy ? fmt::format("through the proxy {} ({})",
                                          without_credentials(proxy->second), proxy->first)
                            : "directly (no proxy set)";
  if (proxy && no_proxy != nullptr && *no_proxy != '\0') {
    route += fmt::format(", unless no_proxy ({}) names the host", no_proxy);
  }
  add(findings, Mark::Ok, "endpoint", fmt::format("{}, reached {}", shown, route));

  // libcurl's global setup has to precede the first client.
  if (auto setup = tracking::curl_global_setup(); !setup) {
    add(findings, Mark::Fail, "endpoint", setup.error().full_form());
    return findings;
  }
  auto client = tracking::HttpClient::create(url);
  if (!client) {
    add(findings, Mark::Fail, "endpoint", client.error().full_form());
    return findings;
  }
  const auto check = client->check_connection(ENDPOINT_LIMIT);
  // Puts the time limit in front of the error text when the attempt ran out of time, so every
  // stage below words a timeout alike.
  const auto failure = [&] {
    return check.timed_out
               ? fmt::format("did not finish within {} s: {}", ENDPOINT_LIMIT.count(), check.error)
               : check.error;
  };
  const std::string_view resolved_host = proxy ? "the proxy's host" : "the host";
  if (check.failed_at == Stage::Resolve) {
    add(findings, Mark::Fail, "endpoint name resolution",
        fmt::format("{} of {} did not resolve: {}", resolved_host, shown, failure()));
    return findings;
  }
  add(findings, Mark::Ok, "endpoint name resolution",
      fmt::format("{} resolved in {} ms", resolved_host, check.resolved.count()));
  if (check.failed_at == Stage::Connect) {
    add(findings, Mark::Fail, "endpoint TCP",
        fmt::format("no connection to {}: {}", shown, failure()));
    return findings;
  }
  // curl has a connect time only once the whole connection is made; a later stage that stalled
  // leaves the TCP connection without one.
  add(findings, Mark::Ok, "endpoint TCP",
      check.failed_at == Stage::Done
          ? fmt::format("connected to {} in {} ms", check.address, check.connected.count())
          : fmt::format("connected to {}", check.address));
  // The tunnel comes after TCP and before TLS: the TCP finding above then concerns the connection
  // to the proxy, and the handshake below runs inside the tunnel.
  if (check.failed_at == Stage::Proxy) {
    // HTTP has no status 0, so 0 is worded as a proxy that gave no answer to CONNECT; another
    // value is shown as its refusal.
    add(findings, Mark::Fail, "endpoint proxy CONNECT",
        check.proxy_status == 0
            ? fmt::format("the proxy {} opened no tunnel to {}: {}",
                          without_credentials(proxy ? proxy->second : std::string()), shown,
                          failure())
            : fmt::format("the proxy {} refused the tunnel to {} with status {}: {}",
                          without_credentials(proxy ? proxy->second : std::string()), shown,
                          check.proxy_status, failure()));
    return findings;
  }
  if (check.through_proxy) {
    add(findings, Mark::Ok, "endpoint proxy CONNECT",
        fmt::format("the proxy opened a tunnel to {}", shown));
  }
  if (check.failed_at == Stage::Tls) {
    add(findings, Mark::Fail, "endpoint TLS",
        fmt::format("no verified handshake with {} using {}: {}", shown, trust_store_text(),
                    failure()));
    return findings;
  }
  // Reached when no earlier stage was the failing one, so this finding closes a complete pass.
  add(findings, Mark::Ok, "endpoint TLS",
      fmt::format("handshake done and certificate verified with {} in {} ms", trust_store_text(),
                  check.handshaken.count()));
  return findings;
}

}  // namespace oak::report
