#include "tests/support/local_server.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

namespace oak::testing {

LocalServer::LocalServer()
    : acceptor_(io_context_,
                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), /*port=*/0)) {
  port_ = acceptor_.local_endpoint().port();
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::start(ConnectionHandler handler) {
  handler_ = std::move(handler);
  asio::co_spawn(io_context_, accept_loop(), asio::detached);
  thread_ = std::thread([this] {
    try {
      io_context_.run();
    } catch (const std::exception& error) {
      // Connection errors never get here; this is a fault of the server itself.
      std::fprintf(stderr, "local test server stopped: %s\n", error.what());
    }
  });
}

void LocalServer::stop() {
  std::lock_guard lock(stop_mutex_);
  if (!thread_.joinable()) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  asio::post(io_context_, [this] {
    stopping_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    // The actions only cancel waits; the connections end afterwards, when their handlers run,
    // so none of them unregisters while this copy is walked.
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(stop_actions_mutex_);
      for (auto& [id, action] : stop_actions_) actions.push_back(action);
    }
    for (auto& action : actions) action();
  });
  thread_.join();
}

asio::awaitable<void> LocalServer::accept_loop() {
  for (;;) {
    std::error_code error;
    asio::ip::tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (stopping_ || error == asio::error::operation_aborted) co_return;
    if (error) {
      // A client that gave up at once, or descriptors running out: the listener stays usable,
      // and a short pause keeps a lasting fault from spinning.
      asio::steady_timer pause(io_context_, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    const std::size_t connection = ++accepted_;
    asio::co_spawn(io_context_, handler_(std::move(socket), connection), [](std::exception_ptr) {
      // A client that vanished or spoke garbage ends its connection only.
    });
  }
}

LocalServer::StopAction::StopAction(LocalServer& server, std::function<void()> action)
    : server_(server) {
  // A connection accepted just before stop() starts its handler after the actions ran.
  if (server_.stopping_) action();
  std::lock_guard lock(server_.stop_actions_mutex_);
  id_ = server_.next_stop_action_++;
  server_.stop_actions_.emplace(id_, std::move(action));
}

LocalServer::StopAction::~StopAction() {
  std::lock_guard lock(server_.stop_actions_mutex_);
  server_.stop_actions_.erase(id_);
}

}  // namespace oak::testing
