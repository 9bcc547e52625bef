/*
 * Answers HTTP requests on accepted connections, over TLS or plain TCP, with responses scripted by
 * the test. For each connection, serve sets up the stream and serve_requests loops over it: read a
 * head, run parse_head, read the body, let record_and_respond store the request and choose a
 * response, then write the text built by response_text. The public methods share the recorded
 * requests, the queue, the default response and the handler with that loop under one mutex. Held
 * responses work differently: release_held posts to the server's io_context, where a counter and a
 * timer that never expires decide which waiting responses may go out.
 */
#include "tests/support/https_endpoint.h"

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>

#include "tests/support/local_server.h"

namespace oak::testing {
namespace {

using asio::ip::tcp;

// Far above any request of the tracking client; a larger head or body is refused.
constexpr std::size_t MAX_HEAD_SIZE = 64 * 1024;
constexpr std::size_t MAX_BODY_SIZE = 64 * 1024 * 1024;

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

bool is_token_char(char c) {
  // The cast matters because isalnum is undefined for negative values, which a plain char above
  // 0x7f can have.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_token_char);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Field values may hold visible characters, spaces, tabs and bytes above 0x7f, nothing else.
bool is_field_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Only the list's elements are lower-cased, so `wanted` must already be lower case. In
// "Keep-Alive, Close" the first comma is at 10; dropping 11 characters leaves " Close", which
// trims and lowers to "close". An empty list holds no token.
bool has_token(std::string_view list, std::string_view wanted) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Holds copies rather than views, so it stays valid after serve_requests erases the head from its
// buffer.
struct RequestHead {
  HttpRequest request;
  std::size_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;
};

// Parses the request line and headers, `head` ending with the blank line. On a request this
// server does not take, returns the status to refuse it with.
std::expected<RequestHead, int> parse_head(std::string_view head) {
  // The caller must pass a head that really ends with the blank line, since remove_suffix does not
  // check the length.
  head.remove_suffix(4);  // the final "\r\n\r\n"
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = head.find("\r\n");
    // The last line has no "\r\n" left after it, so it is pushed before the loop ends. Even an
    // empty head therefore yields one empty line, which keeps lines.front() valid and is then
    // refused with 400 for lack of a space.
    lines.push_back(head.substr(0, end));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }

  RequestHead parsed;
  HttpRequest& request = parsed.request;
  const std::string_view request_line = lines.front();
  // The target is whatever lies between the first and the last space. In "GET /v1/batch HTTP/1.1"
  // these are at 3 and 13, so the target is the 9 characters from 4. A further space ends up
  // inside the target, where the check for bytes up to 0x20 refuses it.
  const std::size_t first_space = request_line.find(' ');
  const std::size_t last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) {
    return std::unexpected(400);
  }
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, last_space - first_space - 1);
  request.version = request_line.substr(last_space + 1);
  if (!is_token(request.method) || request.target.empty() ||
      std::ranges::any_of(request.target, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return std::unexpected(400);
  }
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
    // "HTTP/2.0" gets 505 as a version not served here, while "FOO/1.1" is not HTTP at all and
    // gets 400.
    return std::unexpected(request.version.starts_with("HTTP/") ? 505 : 400);
  }

  // Kept as text so that repeated headers can be compared: "5" twice is accepted, "5" and "6" are
  // refused, and so are "5" and "05".
  std::optional<std::string_view> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // No whitespace may precede the colon, and folded continuation lines are not accepted.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return std::unexpected(400);
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (!is_field_value(value)) return std::unexpected(400);
    std::string name = lower(line.substr(0, colon));
    if (name == "content-length") {
      if (value.empty() || !std::ranges::all_of(value, ::isdigit) ||
          (content_length && *content_length != value)) {
        return std::unexpected(400);
      }
      content_length = value;
    } else if (name == "transfer-encoding") {
      // Bodies are delimited by Content-Length alone. If such a request were let through, its
      // chunks would be taken for the start of the next request.
      return std::unexpected(501);
    } else if (name == "connection") {
      if (has_token(value, "close")) parsed.keep_alive = false;
    } else if (name == "expect") {
      if (lower(value) == "100-continue") parsed.expect_continue = true;
    }
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  if (request.version == "HTTP/1.1" && request.header_count("host") != 1) {
    return std::unexpected(400);
  }
  // HTTP/1.0 closes by default, so the client has to ask for keep-alive. Nothing sets keep_alive
  // back to true, so a "close" seen earlier wins even if "keep-alive" is listed too.
  if (request.version == "HTTP/1.0" &&
      !has_token(request.header("connection").value_or(""), "keep-alive")) {
    parsed.keep_alive = false;
  }
  if (content_length) {
    const auto [end, error] =
        std::from_chars(content_length->data(), content_length->data() + content_length->size(),
                        parsed.content_length);
    // The value is known to be digits only, so from_chars can fail only on overflow, and it then
    // leaves content_length at 0. Without the error check such a request would pass as having no
    // body. Refusing here also means that no oversized body is ever read into memory.
    if (error != std::errc() || parsed.content_length > MAX_BODY_SIZE) {
      return std::unexpected(413);
    }
  }
  return parsed;
}

constexpr std::pair<int, std::string_view> REASON_PHRASES[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {413, "Content Too Large"},
    {422, "Unprocessable Content"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// A status missing from the table still gets a phrase, so 418 is sent as "HTTP/1.1 418 Status".
std::string_view reason_phrase(int status) {
  for (const auto& [code, phrase] : REASON_PHRASES) {
    if (code == status) return phrase;
  }
  return "Status";
}

// For a HEAD request the length of the body is announced but the body is left out, as HTTP asks.
// The extra headers are written exactly as given, without checks or escaping.
std::string response_text(const HttpResponse& response, bool head_request, bool closing) {
  const int status = response.status;
  // Informational, 204 and 304 answers carry no content and say nothing of its length.
  const bool no_content = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
  text += reason_phrase(status);
  text += "\r\n";
  if (!no_content) text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (closing) text += "Connection: close\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  if (!no_content && !head_request) text += response.body;
  return text;
}

// The close setting takes effect when record_and_respond returns a refusal for a handler that
// threw. For requests that do not parse, serve_requests passes `closing` to response_text itself.
HttpResponse refusal(int status) {
  HttpResponse response;
  response.status = status;
  response.connection = HttpResponse::Connection::close;
  return response;
}

template <typename Stream>
void close_stream(Stream& stream) {
  // Errors are dropped because the peer may have gone already, or a stop action may have closed
  // the socket first. Going through lowest_layer lets one template serve both stream types; on TLS
  // it closes the TCP connection without a closing TLS message.
  std::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& header) { return header.first == name; }));
}

struct HttpsEndpoint::Impl {
  explicit Impl(std::optional<asio::ssl::context> tls_context)
      : tls(std::move(tls_context)),
        release_signal(server.io_context(), asio::steady_timer::time_point::max()),
        release_on_stop(server, [this] { release_signal.cancel(); }) {
    // Started in the constructor's body, once all members exist, because a connection may reach
    // serve and use them right away.
    server.start([this](tcp::socket socket, std::size_t connection) {
      return serve(std::move(socket), connection);
    });
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection);
  template <typename Stream>
  asio::awaitable<void> serve_requests(Stream& stream, std::size_t connection,
                                       asio::steady_timer& timer);
  // Records the request and picks its response; returns the release count at recording.
  std::pair<HttpResponse, std::uint64_t> record_and_respond(const HttpRequest& request);

  // Declared before the timer and the stop action, which are built from it, and therefore
  // destroyed after them.
  LocalServer server;
  std::optional<asio::ssl::context> tls;
  // Never expires; cancelled to wake the held responses. Both it and the release count belong
  // to the server thread.
  asio::steady_timer release_signal;
  std::uint64_t releases = 0;
  // Wakes the coroutines waiting on release_signal when the server stops; they then see
  // server.stopping() and end.
  LocalServer::StopAction release_on_stop;
  // Atomic because the server thread increments it while handshakes_completed() may read it from
  // another thread.
  std::atomic<std::size_t> handshakes{0};

  // Guards the requests, the queue, the default response and the handler below.
  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<HttpRequest> requests;
  std::deque<HttpResponse> queued;
  HttpResponse default_response;
  Handler handler;
};

asio::awaitable<void> HttpsEndpoint::Impl::serve(tcp::socket socket, std::size_t connection) {
  asio::steady_timer timer(server.io_context());
  if (!tls) {
    // Holds references to the socket and the timer, so it is declared after both and destroyed
    // before them. Closing the socket ends a pending read or write, and cancelling the timer ends
    // a delay.
    LocalServer::StopAction on_stop(server, [&] {
      close_stream(socket);
      timer.cancel();
    });
    co_await serve_requests(socket, connection, timer);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  LocalServer::StopAction on_stop(server, [&] {
    close_stream(stream);
    timer.cancel();
  });
  // A failed handshake throws out of this coroutine, so it is not counted and no request is read.
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  ++handshakes;
  co_await serve_requests(stream, connection, timer);
}

template <typename Stream>
asio::awaitable<void> HttpsEndpoint::Impl::serve_requests(Stream& stream, std::size_t connection,
                                                          asio::steady_timer& timer) {
  // Lives across requests, because one read may bring in bytes of the next request as well.
  std::string buffer;
  for (;;) {
    std::error_code error;
    // Returns the length up to and including the blank line, though the buffer may hold more. If a
    // whole head is left over from the previous round, it returns without reading.
    const std::size_t head_size = co_await asio::async_read_until(
        stream, asio::dynamic_buffer(buffer, MAX_HEAD_SIZE), "\r\n\r\n",
        asio::redirect_error(asio::use_awaitable, error));
    // Reported when the buffer has reached MAX_HEAD_SIZE and still has no blank line.
    if (error == asio::error::not_found) {
      const std::string refused = response_text(refusal(431), false, true);
      co_await asio::async_write(stream, asio::buffer(refused), asio::use_awaitable);
      close_stream(stream);
      co_return;
    }
    // End of stream, a reset, or stop(): the client is gone.
    if (error) co_return;

    auto head = parse_head(std::string_view(buffer).substr(0, head_size));
    if (!head) {
      const std::string refused = response_text(refusal(head.error()), false, true);
      co_await asio::async_write(stream, asio::buffer(refused), asio::use_awaitable);
      close_stream(stream);
      co_return;
    }
    HttpRequest& request = head->request;
    request.connection = connection;
    const std::size_t request_size = head_size + head->content_length;
    // With a head of 100 bytes, a Content-Length of 50 and 120 bytes buffered, 30 more are read.
    // With 170 buffered nothing is read, and the last 20 stay for the next request.
    if (buffer.size() < request_size) {
      // Sent only while part of the body is outstanding, since a client that asked for it may be
      // holding the body back until it arrives.
      if (head->expect_continue) {
        co_await asio::async_write(stream,
                                   asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                   asio::use_awaitable);
      }
      // This buffer has no size limit because a body may exceed the head's limit; parse_head has
      // already bounded the length. A client that disconnects here makes the read throw, before
      // the request is recorded.
      co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                asio::transfer_exactly(request_size - buffer.size()),
                                asio::use_awaitable);
    }
    request.body = buffer.substr(head_size, head->content_length);
    // Whatever follows belongs to the next request on this connection.
    buffer.erase(0, request_size);

    const bool head_request = request.method == "HEAD";
    const bool keep_alive = head->keep_alive;
    auto [response, release_count] = record_and_respond(request);

    if (response.delay.count() > 0) {
      timer.expires_after(response.delay);
      // A stop cancels the timer, and redirect_error turns that into an error code instead of an
      // exception. The check of stopping() then tells a stop from a delay that has run out.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (server.stopping()) co_return;
    }
    if (response.hold) {
      // The count was taken at recording, so a release during the delay is not lost: recorded at 2
      // and released once, the count is 3 and the loop is never entered.
      while (!server.stopping() && releases == release_count) {
        co_await release_signal.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      if (server.stopping()) co_return;
    }
    if (response.connection == HttpResponse::Connection::drop) {
      close_stream(stream);
      co_return;
    }
    if (response.connection == HttpResponse::Connection::cut_body ||
        response.connection == HttpResponse::Connection::stall_body) {
      // Passes false for `closing`, so the head does not warn the client that the connection will
      // end early.
      std::string answer = response_text(response, head_request, false);
      // A body of "hello" loses 4 of its 5 bytes and leaves "h" after a head that announces 5. The
      // ends_with test is for answers written without their body, such as those to HEAD.
      if (!response.body.empty() && answer.ends_with(response.body)) {
        answer.resize(answer.size() - response.body.size() + 1);
      }
      co_await asio::async_write(stream, asio::buffer(answer), asio::use_awaitable);
      // release_held() also wakes this wait, but the loop goes back to waiting, so only a stop
      // ends a stalled body. With cut_body the loop is skipped and the connection closes at once.
      while (response.connection == HttpResponse::Connection::stall_body && !server.stopping()) {
        co_await release_signal.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      close_stream(stream);
      co_return;
    }
    const bool closing = !keep_alive || response.connection == HttpResponse::Connection::close;
    const std::string answer = response_text(response, head_request, closing);
    co_await asio::async_write(stream, asio::buffer(answer), asio::use_awaitable);
    if (closing) {
      close_stream(stream);
      co_return;
    }
  }
}

std::pair<HttpResponse, std::uint64_t> HttpsEndpoint::Impl::record_and_respond(
    const HttpRequest& request) {
  Handler current_handler;
  HttpResponse response;
  {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    // Copied so that it can be called after the mutex is released. A handler may then call members
    // such as enqueue() or requests() without deadlock, and set_handler() may replace it
    // meanwhile.
    current_handler = handler;
    if (!current_handler) {
      if (queued.empty()) {
        response = default_response;
      } else {
        response = std::move(queued.front());
        queued.pop_front();
      }
    }
  }
  // Comes before the handler runs and before anything is sent, so wait_for_requests() can return
  // while the client is still waiting for its answer.
  recorded.notify_all();
  if (current_handler) {
    try {
      response = current_handler(request);
    } catch (const std::exception& error) {
      response = refusal(500);
      response.body = std::string("the test's handler threw: ") + error.what();
    }
  }
  // There is no suspension point between recording and this read, so a release posted by a test
  // that has just seen the request runs later and raises the count above the one returned.
  return {std::move(response), releases};
}

namespace {

// Leaves TLS 1.2 and later enabled. Loading the files throws on failure, and since this runs
// before Impl is constructed, no server has been started by then.
asio::ssl::context server_context(const TestCertificateAuthority& certificates) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
  context.use_certificate_chain_file(certificates.server_certificate_file());
  context.use_private_key_file(certificates.server_key_file(), asio::ssl::context::pem);
  return context;
}

}  // namespace

HttpsEndpoint::HttpsEndpoint(const TestCertificateAuthority& certificates)
    : impl_(std::make_unique<Impl>(server_context(certificates))) {}

HttpsEndpoint::HttpsEndpoint(PlainHttp) : impl_(std::make_unique<Impl>(std::nullopt)) {}

// The server thread uses members of Impl, so it has to end before impl_ is destroyed.
HttpsEndpoint::~HttpsEndpoint() { stop(); }

std::string HttpsEndpoint::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::uint16_t HttpsEndpoint::port() const { return impl_->server.port(); }

void HttpsEndpoint::set_default_response(HttpResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_response = std::move(response);
}

void HttpsEndpoint::enqueue(HttpResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued.push_back(std::move(response));
}

void HttpsEndpoint::enqueue_statuses(std::initializer_list<int> statuses) {
  // One lock covers the whole list, so no response enqueued by another thread can land between
  // these.
  std::lock_guard lock(impl_->mutex);
  for (const int status : statuses) {
    HttpResponse response;
    response.status = status;
    impl_->queued.push_back(std::move(response));
  }
}

// An empty handler brings the queue and the default response back into use; responses queued while
// a handler was set are still there.
void HttpsEndpoint::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void HttpsEndpoint::release_held() {
  // Runs after the server thread's current step, so every request recorded before this call
  // already carries its release count.
  asio::post(impl_->server.io_context(), [impl = impl_.get()] {
    // Both steps are needed: without the cancel the waiters would sleep on, and without the new
    // count they would wake and go back to waiting.
    ++impl->releases;
    impl->release_signal.cancel();
  });
}

std::vector<HttpRequest> HttpsEndpoint::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<HttpRequest> HttpsEndpoint::take_requests() {
  std::lock_guard lock(impl_->mutex);
  // Taking and clearing happen under one lock, so a request recorded meanwhile is either in this
  // result or kept for the next call.
  return std::exchange(impl_->requests, {});
}

bool HttpsEndpoint::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before waiting, so requests recorded earlier count, and once more at
  // the timeout to give the result.
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t HttpsEndpoint::connections_accepted() const {
  return impl_->server.connections_accepted();
}

std::size_t HttpsEndpoint::handshakes_completed() const { return impl_->handshakes.load(); }

void HttpsEndpoint::stop() { impl_->server.stop(); }

}  // namespace oak::testing
