// The HTTPS transport: posts one tracking message to the tracking endpoint with basic
// authentication, retrying transient failures with fixed pauses.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runtime.h"
#include "tracking/curl.h"
#include "tracking/errors.h"
#include "tracking/message.h"

namespace oak::tracking {

// The pauses that `send` takes after a failed attempt: after the first, after the second, and
// after the third and any later one. `sleep` takes each pause; it is the seam through which tests
// watch the pauses without sleeping them out.
struct RetryPauses {
  runtime::Clock::duration after_first = std::chrono::milliseconds(250);
  runtime::Clock::duration after_second = std::chrono::milliseconds(500);
  runtime::Clock::duration after_later = std::chrono::seconds(1);
  std::function<runtime::Task<void>(runtime::Clock::duration)> sleep = runtime::sleep;
};

// Delivers tracking messages to the endpoint. Holds one curl multi handle whose connection pool
// is kept for the life of the client, so that connections are reused between attempts and
// between messages. Shared between its users as std::shared_ptr<runtime::AsyncLocked<HttpClient>>;
// used from the runtime's thread.
class HttpClient {
 public:
  // Builds the client for `endpoint_base_url` (scheme and host, no trailing slash; the request
  // paths are appended to it as they are). Reads SSL_CERT_FILE and SSL_CERT_DIR now: when set,
  // they replace the default trust store's file or folder, as in other OpenSSL-based programs.
  // Fails only when libcurl cannot be set up.
  static Result<HttpClient> create(std::string endpoint_base_url, RetryPauses pauses = {});

  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Posts `message` as JSON to the endpoint base URL followed by its path (request_path), with
  // the "authorization" header of `write_key`; at most 3 attempts. The first final response head
  // decides an attempt: a failure without one, a 429 or a 5xx status is retried after a pause
  // (also taken after the last attempt); another 4xx status, and any final status that is not
  // 2xx (1xx, a 3xx that is not followed, 600 and above), ends at once; only a 2xx status is
  // success. The body is never waited for: a body that is cut short or never ends changes
  // nothing, and its connection is closed instead of pooled. Redirects are followed with the
  // method and body kept. Fails
  // with NetworkError carrying the last attempt's failure, or with DeserializeError, without any
  // request, when the message cannot be written as JSON. Never logs; no failure text contains
  // the authorization value.
  //
  // `write_key` and `message` must stay alive until the send completes (await it directly).
  // Aborting the calling task abandons the request under way. The client must not be moved or
  // destroyed while a send runs.
  runtime::Task<std::expected<void, TrackingClientError>> send(std::string_view write_key,
                                                               const Message& message);

  const std::string& endpoint_base_url() const { return endpoint_base_url_; }

  // How far one connection to the endpoint got, stage by stage.
  struct ConnectionCheck {
    // Through a proxy, Connect is the TCP connection to the proxy and Proxy its CONNECT tunnel.
    enum class Stage { Resolve, Connect, Proxy, Tls, Done };
    Stage failed_at = Stage::Done;  // the stage that failed; Done when the handshake completed
    bool timed_out = false;         // the failure is the time limit running out
    std::string error;              // curl's failure text; empty on success
    std::string address;            // the address connected to (the proxy's, through a proxy)
    bool through_proxy = false;     // a proxy's CONNECT tunnel was asked for
    long proxy_status = 0;          // the proxy's answer to CONNECT when it failed; 0 for none
    std::chrono::milliseconds resolved{0};  // from the start, when each stage ended
    std::chrono::milliseconds connected{0};
    std::chrono::milliseconds handshaken{0};
  };
  // Resolves the endpoint's host, connects and completes the TLS handshake, with the settings of
  // every request (trust store, proxies from the environment), within `limit`, and sends nothing.
  // Blocks the calling thread; for a support check, never on a runtime.
  ConnectionCheck check_connection(std::chrono::milliseconds limit) const;

 private:
  HttpClient() = default;
  // One attempt: the status of the first final response head, or the failure without one as
  // text.
  runtime::Task<Result<long>> post_once(const std::string& url, const std::string& user,
                                        const std::string& body);
  // Everything but the URL, headers and body: the same for every request.
  Result<void> apply_client_settings(CURL* easy) const;

  std::string endpoint_base_url_;
  RetryPauses pauses_;
  std::optional<std::string> ca_file_;
  std::optional<std::string> ca_directory_;
  std::unique_ptr<CurlMulti> multi_;
};

}  // namespace oak::tracking
