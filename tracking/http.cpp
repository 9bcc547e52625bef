#include "tracking/http.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <utility>

namespace oak::tracking {
namespace {

constexpr int MAX_ATTEMPTS = 3;
constexpr long CONNECT_TIMEOUT_MS = 10'000;
constexpr long MAX_REDIRECTS = 10;
constexpr long MAX_IDLE_CONNECTION_SECONDS = 90;
constexpr long KEEPALIVE_IDLE_SECONDS = 15;
constexpr std::size_t BODY_INITIAL_CAPACITY = 128;

// The value of a variable that is set and not empty.
std::optional<std::string> environment_value(const char* name) {
  const char* value = ::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The response body is never looked at; curl would write it to standard output otherwise.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Whether curl goes on to the Location of this head instead of ending the transfer with it:
// it follows every 3xx answer that names a non-empty Location.
bool is_followed_redirect(CURL* easy, long status) {
  if (status < 300 || status > 399) return false;
  curl_header* location = nullptr;
  return curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
         location->value[0] != '\0';
}

// What the response heads of one attempt have decided.
struct ResponseHead {
  CURL* easy = nullptr;
  // The status of the first final head: neither informational (1xx) nor a redirect that curl
  // follows. 0 until one has arrived.
  long status = 0;
};

// Sees each line of each response head. At the empty line that ends a final head the attempt's
// outcome is known, and the transfer is settled: a body that is cut short or never ends must not
// turn a delivered message into a failure, or hold the caller.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<ResponseHead*>(user);
  const std::string_view line(data, size * count);
  if (head->status == 0 && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(head->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !is_followed_redirect(head->easy, status)) {
      head->status = status;
      CurlMulti::settle(head->easy);
    }
  }
  return size * count;
}

template <class Value>
Result<void> set_option(CURL* easy, CURLoption option, std::string_view name, Value value) {
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK)
    return fail(curl_error_text(fmt::format("curl_easy_setopt({})", name), code));
  return {};
}

#define OAK_SET_OPTION(easy, option, value)                                \
  do {                                                                     \
    if (auto set = set_option((easy), (option), #option, (value)); !set) { \
      return set;                                                          \
    }                                                                      \
  } while (false)

}  // namespace

Result<HttpClient> HttpClient::create(std::string endpoint_base_url, RetryPauses pauses) {
  auto multi = CurlMulti::create();
  if (!multi) return fail(multi.error().wrap("cannot build the HTTP client"));
  HttpClient client;
  client.endpoint_base_url_ = std::move(endpoint_base_url);
  client.pauses_ = pauses;
  client.ca_file_ = environment_value("SSL_CERT_FILE");
  client.ca_directory_ = environment_value("SSL_CERT_DIR");
  client.multi_ = std::move(*multi);
  return client;
}

HttpClient::~HttpClient() = default;

runtime::Task<std::expected<void, TrackingClientError>> HttpClient::send(std::string_view write_key,
                                                                         const Message& message) {
  using Outcome = std::expected<void, TrackingClientError>;
  // Written once for all attempts. A message that cannot be written never will be, so it is not
  // sent and not retried: the caller drops it instead of keeping it queued as if the network had
  // failed.
  std::string body;
  body.reserve(BODY_INITIAL_CAPACITY);
  if (auto written = write_message_to(body, message); !written) {
    co_return Outcome(std::unexpect, DeserializeError{std::move(written.error())});
  }
  const std::string url = endpoint_base_url_ + std::string(request_path(message));
  const std::string user(write_key);

  HttpFailure last;
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    auto status = co_await post_once(url, user, body);
    if (status) {
      if (*status >= 200 && *status <= 299) co_return Outcome();
      last = HttpFailure{std::uint16_t(*status), fmt::format("HTTP status {}", *status)};
      // Only a 2xx delivers. A final 1xx, a 3xx that curl did not follow (no Location, 304) or a
      // status above 599 accepted nothing, and asking again gets the same answer: not retried
      // here, as a 4xx, and kept queued by the send loop.
      const bool retried = *status == 429 || (*status >= 500 && *status <= 599);
      if (!retried) co_return Outcome(std::unexpect, NetworkError{last});
    } else {
      last = HttpFailure{std::nullopt, status.error().full_form()};
    }
    co_await pauses_.sleep(attempt == 0   ? pauses_.after_first
                           : attempt == 1 ? pauses_.after_second
                                          : pauses_.after_later);
  }
  co_return Outcome(std::unexpect, NetworkError{std::move(last)});
}

runtime::Task<Result<long>> HttpClient::post_once(const std::string& url, const std::string& user,
                                                  const std::string& body) {
  CurlEasy easy(curl_easy_init());
  if (!easy) co_return fail("curl_easy_init failed");
  CurlSlist headers;
  // "Expect:" with no value keeps curl from waiting for a 100-continue before the body.
  for (const char* line : {"content-type: application/json", "accept: */*", "Expect:"}) {
    if (!headers.append(line)) co_return fail("curl_slist_append failed");
  }
  ResponseHead head{.easy = easy.get()};
  auto request = [&]() -> Result<void> {
    if (auto settings = apply_client_settings(easy.get()); !settings) return settings;
    OAK_SET_OPTION(easy.get(), CURLOPT_HEADERFUNCTION, &on_header_line);
    OAK_SET_OPTION(easy.get(), CURLOPT_HEADERDATA, &head);
    OAK_SET_OPTION(easy.get(), CURLOPT_URL, url.c_str());
    // Basic authorization with the write key as user name and an empty password. curl writes
    // the header itself, keeps it from a redirect to another host, port or scheme, and leaves it
    // out of its own verbose output.
    OAK_SET_OPTION(easy.get(), CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    OAK_SET_OPTION(easy.get(), CURLOPT_USERNAME, user.c_str());
    OAK_SET_OPTION(easy.get(), CURLOPT_PASSWORD, "");
    OAK_SET_OPTION(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    OAK_SET_OPTION(easy.get(), CURLOPT_POST, 1L);
    OAK_SET_OPTION(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    OAK_SET_OPTION(easy.get(), CURLOPT_POSTFIELDS, body.data());
    return {};
  }();
  if (!request) co_return fail(std::move(request.error()));

  auto performed = co_await multi_->perform(easy.get());
  if (!performed) co_return fail(std::move(performed.error()));
  if (head.status == 0) co_return fail("the transfer ended without a response");
  co_return head.status;
}

namespace {

// What the support check learns from curl's callbacks about the stages it went through.
struct ConnectionTrace {
  bool tcp_connected = false;
  bool tunnel_requested = false;
};

// Every socket curl closes is looked at first: one that has a peer completed its TCP connection,
// whatever came after it. curl's own connect time is only set once the whole connection (TLS,
// a proxy's tunnel) is made, so it cannot tell a stalled handshake from a stalled connect.
int close_socket(void* user, curl_socket_t socket) {
  auto* trace = static_cast<ConnectionTrace*>(user);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    trace->tcp_connected = true;
  }
  return ::close(socket);
}

// Sees what curl sends and receives, only to notice a proxy tunnel's request; nothing is kept or
// written, so the request's credentials go nowhere.
int notice_tunnel(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  constexpr std::string_view CONNECT = "CONNECT ";
  if (type == CURLINFO_HEADER_OUT && std::string_view(data, size).starts_with(CONNECT)) {
    static_cast<ConnectionTrace*>(user)->tunnel_requested = true;
  }
  return 0;
}

}  // namespace

HttpClient::ConnectionCheck HttpClient::check_connection(std::chrono::milliseconds limit) const {
  using Stage = ConnectionCheck::Stage;
  ConnectionCheck check;
  check.failed_at = Stage::Resolve;
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    check.error = "curl_easy_init failed";
    return check;
  }
  char detail[CURL_ERROR_SIZE] = {};
  if (auto settings = apply_client_settings(easy.get()); !settings) {
    check.error = settings.error().full_form();
    return check;
  }
  ConnectionTrace trace;
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(easy.get(), option, value) == CURLE_OK;
  };
  if (!set(CURLOPT_URL, endpoint_base_url_.c_str()) || !set(CURLOPT_CONNECT_ONLY, 1L) ||
      !set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) ||
      !set(CURLOPT_ERRORBUFFER, detail) || !set(CURLOPT_CLOSESOCKETFUNCTION, &close_socket) ||
      !set(CURLOPT_CLOSESOCKETDATA, &trace) || !set(CURLOPT_DEBUGFUNCTION, &notice_tunnel) ||
      !set(CURLOPT_DEBUGDATA, &trace) || !set(CURLOPT_VERBOSE, 1L)) {
    check.error = "curl_easy_setopt failed";
    return check;
  }
  const CURLcode code = curl_easy_perform(easy.get());
  const auto stage_end = [&](CURLINFO info) {
    curl_off_t microseconds = 0;
    curl_easy_getinfo(easy.get(), info, &microseconds);
    return std::chrono::microseconds(microseconds);
  };
  const auto resolved = stage_end(CURLINFO_NAMELOOKUP_TIME_T);
  const auto connected = stage_end(CURLINFO_CONNECT_TIME_T);
  const auto handshaken = stage_end(CURLINFO_APPCONNECT_TIME_T);
  check.resolved = std::chrono::duration_cast<std::chrono::milliseconds>(resolved);
  check.connected = std::chrono::duration_cast<std::chrono::milliseconds>(connected);
  check.handshaken = std::chrono::duration_cast<std::chrono::milliseconds>(handshaken);
  const char* address = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address) {
    check.address = address;
  }
  long proxy_status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  check.through_proxy = trace.tunnel_requested;
  if (code == CURLE_OK) {
    check.failed_at = Stage::Done;
    return check;
  }
  check.error = curl_error_text("curl_easy_perform", code, detail);
  check.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  // Each stage is judged by what completed: the first that did not is where the attempt stopped.
  const bool tcp_connected = trace.tcp_connected || connected.count() != 0;
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
      (check.timed_out && resolved.count() == 0 && check.address.empty())) {
    check.failed_at = Stage::Resolve;
  } else if (!tcp_connected) {
    check.failed_at = Stage::Connect;
  } else if (trace.tunnel_requested && (proxy_status < 200 || proxy_status > 299)) {
    check.failed_at = Stage::Proxy;
    check.proxy_status = proxy_status;
  } else {
    check.failed_at = Stage::Tls;
  }
  return check;
}

Result<void> HttpClient::apply_client_settings(CURL* easy) const {
  // Never on: verbose output would write the request headers, the credential among them.
  OAK_SET_OPTION(easy, CURLOPT_VERBOSE, 0L);
  OAK_SET_OPTION(easy, CURLOPT_WRITEFUNCTION, &discard_body);
  // Only the connection is limited in time; once connected, a response may take as long as it
  // takes.
  OAK_SET_OPTION(easy, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
  OAK_SET_OPTION(easy, CURLOPT_TIMEOUT_MS, 0L);
  OAK_SET_OPTION(easy, CURLOPT_FOLLOWLOCATION, 1L);
  OAK_SET_OPTION(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // A redirected message must arrive as it was sent: curl would otherwise turn the POST into a
  // GET without a body after a 301, 302 or 303, and the GET's success would pass for delivery.
  OAK_SET_OPTION(easy, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_ALL));
  // The heads of a proxy's CONNECT answers are not the endpoint's response.
  OAK_SET_OPTION(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The credential travels with every request, so neither the request nor a redirect may leave
  // TLS, and curl keeps the "authorization" header from a redirect to another host, port or
  // scheme.
  OAK_SET_OPTION(easy, CURLOPT_PROTOCOLS_STR, "https");
  OAK_SET_OPTION(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  OAK_SET_OPTION(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  OAK_SET_OPTION(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  OAK_SET_OPTION(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  OAK_SET_OPTION(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  OAK_SET_OPTION(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // curl with OpenSSL does not read these variables by itself; each replaces only its own part of
  // the default store, as in OpenSSL.
  if (ca_file_) {
    OAK_SET_OPTION(easy, CURLOPT_CAINFO, ca_file_->c_str());
    OAK_SET_OPTION(easy, CURLOPT_PROXY_CAINFO, ca_file_->c_str());
  }
  if (ca_directory_) {
    OAK_SET_OPTION(easy, CURLOPT_CAPATH, ca_directory_->c_str());
    OAK_SET_OPTION(easy, CURLOPT_PROXY_CAPATH, ca_directory_->c_str());
  }
  // A transfer abandoned while its host name is still being resolved would otherwise join curl's
  // resolver thread, which can sit in getaddrinfo for the C library's whole DNS timeout: the end
  // of a crash run must never wait on the network beyond its delivery wait.
  OAK_SET_OPTION(easy, CURLOPT_QUICK_EXIT, 1L);
  OAK_SET_OPTION(easy, CURLOPT_MAXAGE_CONN, MAX_IDLE_CONNECTION_SECONDS);
  OAK_SET_OPTION(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  OAK_SET_OPTION(easy, CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
  return {};
}

#undef OAK_SET_OPTION

}  // namespace oak::tracking
