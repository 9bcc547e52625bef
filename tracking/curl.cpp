#include "tracking/curl.h"

#include <fmt/format.h>
#include <poll.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace oak::tracking {

Result<void> curl_global_setup() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return fail(curl_error_text("curl_global_init", result));
  return {};
}

std::string curl_error_text(std::string_view call, CURLcode code, std::string_view detail) {
  std::string text =
      fmt::format("{} failed: {} (curl error {})", call, curl_easy_strerror(code), int(code));
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

std::string curl_error_text(std::string_view call, CURLMcode code) {
  return fmt::format("{} failed: {} (curl multi error {})", call, curl_multi_strerror(code),
                     int(code));
}

CurlSlist::CurlSlist(CurlSlist&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}

CurlSlist& CurlSlist::operator=(CurlSlist&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(head_);
    head_ = std::exchange(other.head_, nullptr);
  }
  return *this;
}

CurlSlist::~CurlSlist() { curl_slist_free_all(head_); }

bool CurlSlist::append(const std::string& line) {
  curl_slist* head = curl_slist_append(head_, line.c_str());
  if (!head) return false;
  head_ = head;
  return true;
}

// One socket that curl asked to watch. curl owns the descriptor: the Asio object only waits on
// it and gives it back unclosed.
struct CurlMulti::Watch {
  Watch(const runtime::Executor& executor, curl_socket_t socket)
      : socket(socket), descriptor(executor) {}
  ~Watch() {
    // Cancels the pending waits (their handlers find the watch gone) and leaves the socket open.
    asio::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.release();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  curl_socket_t socket;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool waiting_in = false;
  bool waiting_out = false;
};

// The Asio side of the running transfers, bound to the runtime of the first of them.
struct CurlMulti::Driver {
  explicit Driver(const runtime::Executor& executor) : executor(executor), timer(executor) {}

  runtime::Executor executor;
  // curl's single timeout for the whole multi handle.
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
};

// One `perform` in progress, living in its coroutine frame; reachable from curl through
// CURLOPT_PRIVATE.
struct CurlMulti::Transfer {
  explicit Transfer(const runtime::Executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}

  // Never expires by itself: cancelled when the transfer ends (or by an abort of the task).
  asio::steady_timer wake;
  bool done = false;
  // Decided by the caller (see CurlMulti::settle): ends as a success whatever curl reports.
  bool settled = false;
  CURLcode result = CURLE_OK;
  // Set when the multi handle failed as a whole instead of this transfer.
  std::string multi_failure;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// Keeps the easy handle in the multi handle, and the driver alive, for the life of one
// `perform`, however that ends: on destruction the easy handle leaves the multi handle (which
// abandons an unfinished transfer and closes its connection), and the last transfer to leave
// takes the driver with it.
class CurlMulti::Attachment {
 public:
  Attachment(CurlMulti& owner, CURL* easy, Transfer& transfer, const runtime::Executor& executor)
      : owner_(owner), easy_(easy) {
    if (!owner_.driver_) owner_.driver_ = std::make_shared<Driver>(executor);
    position_ = owner_.transfers_.insert(owner_.transfers_.end(), &transfer);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, transfer.error_buffer);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() {
    if (added_) curl_multi_remove_handle(owner_.multi_.get(), easy_);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    owner_.transfers_.erase(position_);
    // Removing the last easy handle has made curl stop watching every socket (pooled
    // connections are not watched) and clear its timeout, so nothing is lost with the driver.
    if (owner_.transfers_.empty()) owner_.driver_.reset();
  }

  CURLMcode add() {
    CURLMcode code = curl_multi_add_handle(owner_.multi_.get(), easy_);
    added_ = code == CURLM_OK;
    return code;
  }

 private:
  CurlMulti& owner_;
  CURL* easy_;
  std::list<Transfer*>::iterator position_;
  bool added_ = false;
};

Result<std::unique_ptr<CurlMulti>> CurlMulti::create() {
  if (auto setup = curl_global_setup(); !setup) return fail(setup.error());
  std::unique_ptr<CurlMulti> self(new CurlMulti());
  self->multi_.reset(curl_multi_init());
  if (!self->multi_) return fail("curl_multi_init failed");
  CURLM* multi = self->multi_.get();
  for (CURLMcode code : {
           curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket),
           curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self.get()),
           curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer),
           curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self.get()),
       }) {
    if (code != CURLM_OK) return fail(curl_error_text("curl_multi_setopt", code));
  }
  return self;
}

CurlMulti::~CurlMulti() = default;

runtime::Task<Result<void>> CurlMulti::perform(CURL* easy) {
  co_await runtime::stop_if_aborted();
  const runtime::Executor executor = co_await asio::this_coro::executor;
  if (driver_ && driver_->executor != executor) {
    co_return fail("the transfers of one curl multi handle must run on one runtime at a time");
  }
  Transfer transfer(executor);
  Attachment attachment(*this, easy, transfer, executor);
  // Adding the handle sets a timeout of zero through on_timer; the transfer starts when it fires.
  if (CURLMcode code = attachment.add(); code != CURLM_OK) {
    co_return fail(curl_error_text("curl_multi_add_handle", code));
  }
  asio::error_code ignored;
  co_await transfer.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // Woken before the end only by an abort: unwinding from here takes the handle out.
  co_await runtime::stop_if_aborted();
  if (!transfer.done) co_return fail("curl transfer woken before its end");
  if (!transfer.multi_failure.empty()) co_return fail(transfer.multi_failure);
  if (transfer.result != CURLE_OK && !transfer.settled) {
    co_return fail(curl_error_text("curl transfer", transfer.result, transfer.error_buffer));
  }
  co_return Result<void>{};
}

void CurlMulti::settle(CURL* easy) {
  Transfer* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  if (transfer) transfer->settled = true;
}

int CurlMulti::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* self = static_cast<CurlMulti*>(user);
  Driver* driver = self->driver_.get();
  // Without running transfers (curl_multi_cleanup closing pooled connections) nothing is watched.
  if (!driver) return 0;
  if (what == CURL_POLL_REMOVE) {
    driver->watches.erase(socket);
    return 0;
  }
  std::shared_ptr<Watch>& watch = driver->watches[socket];
  if (!watch) {
    watch = std::make_shared<Watch>(driver->executor, socket);
    asio::error_code error;
    watch->descriptor.assign(socket, error);
    if (error) {
      driver->watches.erase(socket);
      return -1;  // curl fails the transfers on this socket.
    }
  }
  watch->wanted = what;
  if (what & CURL_POLL_IN) self->arm(watch, CURL_POLL_IN);
  if (what & CURL_POLL_OUT) self->arm(watch, CURL_POLL_OUT);
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<CurlMulti*>(user);
  Driver* driver = self->driver_.get();
  if (!driver) return 0;
  if (timeout_ms < 0) {
    driver->timer.cancel();
    return 0;
  }
  // curl must not be called back from inside its own callback: the timeout acts from the
  // runtime, even when it is zero. Setting the expiry cancels the previous wait.
  driver->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  driver->timer.async_wait(
      [self, weak_driver = std::weak_ptr<Driver>(self->driver_)](const asio::error_code& error) {
        if (error || weak_driver.expired()) return;
        self->act(CURL_SOCKET_TIMEOUT, 0);
      });
  return 0;
}

void CurlMulti::arm(const std::shared_ptr<Watch>& watch, int direction) {
  bool& waiting = direction == CURL_POLL_IN ? watch->waiting_in : watch->waiting_out;
  if (waiting) return;
  waiting = true;
  auto handler = [this, weak_watch = std::weak_ptr<Watch>(watch),
                  direction](const asio::error_code& error) {
    on_ready(weak_watch, direction, error && error != asio::error::operation_aborted);
  };
  // Asio's epoll registration is edge-triggered, while curl expects to be told as long as a
  // socket is ready (it does not always read until the socket would block). Asking poll first
  // turns the wait into a level-triggered one: a socket that is ready now is acted on at once.
  pollfd request{watch->socket, short(direction == CURL_POLL_IN ? POLLIN : POLLOUT), 0};
  if (::poll(&request, 1, 0) > 0) {
    asio::post(watch->descriptor.get_executor(), [handler] { handler(asio::error_code()); });
    return;
  }
  watch->descriptor.async_wait(direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                         : asio::posix::descriptor_base::wait_write,
                               handler);
}

void CurlMulti::on_ready(const std::weak_ptr<Watch>& weak_watch, int direction, bool failed) {
  std::shared_ptr<Watch> watch = weak_watch.lock();
  // Gone: curl stopped watching the socket, or the driver ended with the last transfer.
  if (!watch) return;
  (direction == CURL_POLL_IN ? watch->waiting_in : watch->waiting_out) = false;
  if (!(watch->wanted & direction)) return;
  act(watch->socket,
      failed ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
  // curl only calls on_socket when what it wants changes; when it still wants the same
  // direction, the wait goes on from here.
  if (!driver_) return;
  auto found = driver_->watches.find(watch->socket);
  if (found != driver_->watches.end() && found->second == watch && (watch->wanted & direction)) {
    arm(watch, direction);
  }
}

void CurlMulti::act(curl_socket_t socket, int events) {
  int running = 0;
  CURLMcode code = curl_multi_socket_action(multi_.get(), socket, events, &running);
  if (code != CURLM_OK) {
    fail_all(curl_error_text("curl_multi_socket_action", code));
    return;
  }
  collect_finished();
}

void CurlMulti::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    if (!transfer || transfer->done) continue;
    transfer->done = true;
    transfer->result = message->data.result;
    transfer->wake.cancel();
  }
  // A settled transfer that curl has not finished with what it has read so far is left
  // unfinished: its easy handle leaves the multi handle when `perform` returns.
  for (Transfer* transfer : transfers_) {
    if (!transfer->settled || transfer->done) continue;
    transfer->done = true;
    transfer->wake.cancel();
  }
}

void CurlMulti::fail_all(const std::string& text) {
  for (Transfer* transfer : transfers_) {
    if (transfer->done) continue;
    transfer->done = true;
    transfer->multi_failure = text;
    transfer->wake.cancel();
  }
}

}  // namespace oak::tracking
