// The listener under the local HTTPS endpoint and the CONNECT proxy: a TCP socket on 127.0.0.1
// with an ephemeral port, served by its own asio::io_context on its own thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace oak::testing {

class LocalServer {
 public:
  // Serves one accepted connection; `connection` counts from 1 in the order of acceptance.
  // Errors it throws end that connection only.
  using ConnectionHandler =
      std::function<asio::awaitable<void>(asio::ip::tcp::socket socket, std::size_t connection)>;

  // Binds and listens at once, so the port is known before start(). Throws asio::system_error.
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Starts accepting on the server thread. Call once.
  void start(ConnectionHandler handler);

  // Ends the server: closes the listener, calls every registered stop action on the server
  // thread, and waits until every connection has ended and the thread is gone. The stop actions
  // must make every wait of their connection finish, so that nothing is left half done. Call from
  // any thread but the server's; later and concurrent calls return once the server has ended.
  void stop();

  // Registers an action that stop() runs on the server thread, for as long as the guard lives;
  // made after stop() has begun, it runs the action at once. Typically closes a connection's
  // sockets and cancels its timers.
  class StopAction {
   public:
    StopAction(LocalServer& server, std::function<void()> action);
    ~StopAction();
    StopAction(const StopAction&) = delete;
    StopAction& operator=(const StopAction&) = delete;

   private:
    LocalServer& server_;
    std::uint64_t id_;
  };

  asio::io_context& io_context() { return io_context_; }
  std::uint16_t port() const { return port_; }
  std::size_t connections_accepted() const { return accepted_.load(); }
  // True once stop() has begun.
  bool stopping() const { return stopping_.load(); }

 private:
  asio::awaitable<void> accept_loop();

  // Declared before the io_context so that connection state destroyed with it can still
  // unregister.
  std::mutex stop_actions_mutex_;
  std::map<std::uint64_t, std::function<void()>> stop_actions_;
  std::uint64_t next_stop_action_ = 0;

  asio::io_context io_context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  ConnectionHandler handler_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_ = false;
  std::mutex stop_mutex_;  // one stop() at a time
  std::thread thread_;
};

}  // namespace oak::testing
