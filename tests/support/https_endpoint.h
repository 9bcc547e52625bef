// A local HTTPS/1.1 server for tests and the demonstration: it records every request and
// answers each with a scripted response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"

namespace oak::testing {

struct HttpRequest {
  std::string method;
  // The request target as sent, e.g. "/v1/batch".
  std::string target;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string version;
  // In the order received; names lower-cased, values exactly as sent without the whitespace
  // around them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Number of the connection the request came on, counting accepted connections from 1.
  std::size_t connection = 0;

  // The value of the first header named `name` (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers are named `name` (lower case).
  std::size_t header_count(std::string_view name) const;
};

struct HttpResponse {
  // What becomes of the connection after this response.
  enum class Connection {
    keep,   // kept open for the next request
    close,  // answered with "Connection: close", then closed
    drop,   // closed without any answer, as a server that vanishes
    // The head announces the whole body, but only its first byte follows; then the connection
    // is closed (cut_body) or kept open without another byte until the server stops (stall_body).
    cut_body,
    stall_body,
  };

  // A final status, 200 or above.
  int status = 200;
  // Extra headers, e.g. {"Location", "https://..."}; the endpoint adds Content-Length itself.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waited before answering.
  std::chrono::milliseconds delay{0};
  // Not answered until release_held() is called (after `delay`).
  bool hold = false;
  Connection connection = Connection::keep;
};

// Serves HTTP/1.1 on 127.0.0.1 with an ephemeral port, over TLS or, for tests of refused http://
// targets, in plain text. Runs on its own thread with its own asio::io_context from construction
// until stop() or destruction. Keeps connections alive for several requests; reads bodies by
// Content-Length and answers with Content-Length, never chunked; answers "Expect: 100-continue".
// A request it cannot take is refused (400 when it does not parse, 413 for a body above 64 MiB,
// 431 for a head above 64 KiB, 501 for a chunked body, 505 for another HTTP version) and its
// connection closed; a client that vanishes mid-request ends only its own connection. Neither is
// recorded.
//
// The response to each request is, in this order of precedence: the handler's, if one is set;
// the next enqueued response; the default response (200 with an empty body unless changed).
//
// All members may be called from any thread; a handler runs on the server thread and must not
// block (use `hold` or `delay` instead).
class HttpsEndpoint {
 public:
  struct PlainHttp {
    explicit PlainHttp() = default;
  };
  static constexpr PlainHttp plain_http{};
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Serves HTTPS with the server certificate and key of `certificates`. Made with an authority
  // the client does not trust, it presents an untrusted certificate. Throws on failure to load
  // them or to listen.
  explicit HttpsEndpoint(const TestCertificateAuthority& certificates);
  // Serves plain HTTP.
  explicit HttpsEndpoint(PlainHttp);
  // Stops the server (see stop()).
  ~HttpsEndpoint();
  HttpsEndpoint(const HttpsEndpoint&) = delete;
  HttpsEndpoint& operator=(const HttpsEndpoint&) = delete;

  // "https://127.0.0.1:PORT" (or "http://..."), no trailing slash.
  std::string url() const;
  std::uint16_t port() const;

  void set_default_response(HttpResponse response);
  // Appends to the queue of responses; each is used once, in order.
  void enqueue(HttpResponse response);
  // Appends one response with each status and an empty body.
  void enqueue_statuses(std::initializer_list<int> statuses);
  void set_handler(Handler handler);
  // Lets every response to the requests recorded so far that is held, or will be held, go out.
  // Responses to later requests with `hold` are held again.
  void release_held();

  // A copy of every request recorded so far, in the order they were read.
  std::vector<HttpRequest> requests() const;
  // The same, leaving none recorded: a long run (a benchmark) keeps memory flat with it. Later
  // counts start again from zero.
  std::vector<HttpRequest> take_requests();
  // Waits until at least `count` requests were recorded or `timeout` has passed; true in the
  // first case.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Accepted TCP connections and completed TLS handshakes so far.
  std::size_t connections_accepted() const;
  std::size_t handshakes_completed() const;

  // Closes the listener and every connection, held responses unanswered, and waits for the
  // server thread to end. Later calls do nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oak::testing
