/*
 * Runs an HTTP proxy on the loopback address that accepts only CONNECT requests and opens tunnels
 * only to loopback targets. For each accepted socket, `serve` reads the request head, records the
 * requested target, connects upstream and then runs two `relay` coroutines, one per direction,
 * until both have ended. Requests it will not or cannot tunnel get a bodyless error reply through
 * `answer`. The recorded targets are shared between the serving coroutines and the const
 * accessors, so a mutex guards them.
 */
#include "tests/support/connect_proxy.h"

#include <array>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "tests/support/local_server.h"

namespace oak::testing {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t MAX_HEAD_SIZE = 16 * 1024;

// The loopback address that `authority` ("host:port", an IPv6 host in brackets) names, if it
// names one.
std::optional<tcp::endpoint> loopback_target(std::string_view authority) {
  // The last colon separates the port, so "[::1]:443" gives host "[::1]" and port 443.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  const std::string_view port_text = authority.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Trailing characters ("80x") leave `end` short of the text's end, and an empty port is a parse
  // error. The range check keeps the later cast to 16 bits lossless.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::ip::address address;
  if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    std::error_code bad_address;
    address = asio::ip::make_address(std::string(host), bad_address);
    if (bad_address || !address.is_loopback()) return std::nullopt;
  }
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

void close_socket(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

// Copies bytes from `from` to `to` until `from` ends; passes its end on as a half close, and on
// an error closes both so that the other direction ends too.
asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    std::error_code error;
    const std::size_t size = co_await from.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    // Only this direction is finished; the opposite relay keeps running until its own source ends.
    if (error == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, error);
      co_return;
    }
    if (!error) {
      co_await asio::async_write(to, asio::buffer(chunk.data(), size),
                                 asio::redirect_error(asio::use_awaitable, error));
    }
    // Handles a failed read and a failed write alike. Errors are returned rather than thrown, so
    // closing the sockets is what wakes the other relay.
    if (error) {
      close_socket(from);
      close_socket(to);
      co_return;
    }
  }
}

asio::awaitable<void> answer(tcp::socket& client, std::string_view status_line) {
  const std::string text = std::string("HTTP/1.1 ") + std::string(status_line) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::error_code ignored;
  co_await asio::async_write(client, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ignored));
  client.shutdown(tcp::socket::shutdown_both, ignored);
  close_socket(client);
}

}  // namespace

struct ConnectProxy::Impl {
  Impl() {
    server.start([this](tcp::socket client, std::size_t) { return serve(std::move(client)); });
  }

  asio::awaitable<void> serve(tcp::socket client);

  LocalServer server;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
};

asio::awaitable<void> ConnectProxy::Impl::serve(tcp::socket client) {
  tcp::socket upstream(server.io_context());
  // Declared after both sockets, so it is destroyed before the sockets its lambda refers to.
  LocalServer::StopAction on_stop(server, [&] {
    close_socket(client);
    close_socket(upstream);
  });

  std::string buffer;
  // `head_size` counts through the blank line, but the buffer may hold more. A head that exceeds
  // the limit throws here, ending the coroutine without a reply.
  const std::size_t head_size = co_await asio::async_read_until(
      client, asio::dynamic_buffer(buffer, MAX_HEAD_SIZE), "\r\n\r\n", asio::use_awaitable);
  const std::string_view request_line =
      std::string_view(buffer).substr(0, std::string_view(buffer).find("\r\n"));
  const std::size_t first_space = request_line.find(' ');
  const std::size_t last_space = request_line.rfind(' ');
  // For "CONNECT host:1 HTTP/1.1" the spaces are at 7 and 14, which leaves the six characters
  // "host:1" as the target.
  if (first_space == std::string_view::npos || first_space == last_space ||
      !request_line.substr(last_space + 1).starts_with("HTTP/1.")) {
    co_await answer(client, "400 Bad Request");
    co_return;
  }
  if (request_line.substr(0, first_space) != "CONNECT") {
    co_await answer(client, "405 Method Not Allowed");
    co_return;
  }
  const std::string_view target =
      request_line.substr(first_space + 1, last_space - first_space - 1);
  {
    // Recorded before the target is checked, so tunnels refused with 403 or 502 count too. The
    // block releases the lock before the coroutine can suspend again.
    std::lock_guard lock(mutex);
    targets.emplace_back(target);
  }
  const std::optional<tcp::endpoint> endpoint = loopback_target(target);
  if (!endpoint) {
    co_await answer(client, "403 Forbidden");
    co_return;
  }
  std::error_code error;
  co_await upstream.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_await answer(client, "502 Bad Gateway");
    co_return;
  }
  static constexpr std::string_view ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(ESTABLISHED), asio::use_awaitable);
  // Bytes the client sent right behind its request already belong to the tunnel.
  if (buffer.size() > head_size) {
    // The relays read only from the sockets, so these bytes must go first or they would be lost.
    co_await asio::async_write(upstream,
                               asio::buffer(buffer.data() + head_size, buffer.size() - head_size),
                               asio::use_awaitable);
  }
  co_await (relay(client, upstream) && relay(upstream, client));
}

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

// Stops the server while `targets` and `mutex` still exist; as later members of `Impl`, they are
// destroyed before `server`.
ConnectProxy::~ConnectProxy() { stop(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::uint16_t ConnectProxy::port() const { return impl_->server.port(); }

std::size_t ConnectProxy::connect_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets.size();
}

std::vector<std::string> ConnectProxy::connect_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

void ConnectProxy::stop() { impl_->server.stop(); }

}  // namespace oak::testing
