#include "base/runtime.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <system_error>

namespace oak::runtime {
namespace {

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// Marks the task ended when the last copy of the completion handler that owns it goes away:
// after the handler ran, or when the runtime destroyed it with the task. Moved-from copies mark
// nothing.
class EndMarker {
 public:
  explicit EndMarker(std::shared_ptr<TaskHandle::State> state) : state_(std::move(state)) {}
  EndMarker(EndMarker&&) noexcept = default;
  EndMarker& operator=(EndMarker&&) = delete;
  EndMarker(const EndMarker&) = delete;
  ~EndMarker() {
    if (state_) state_->ended = true;
  }
  TaskHandle::State& state() const { return *state_; }

 private:
  std::shared_ptr<TaskHandle::State> state_;
};

// A spawned task starts with a turn of the runtime, so that spawning from inside a task never
// runs the new task before the spawner's next suspension.
Task<void> start_later(Task<void> task) {
  co_await yield();
  co_await std::move(task);
}

}  // namespace

Task<void> stop_if_aborted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}

Task<void> sleep(Clock::duration duration) {
  co_await stop_if_aborted();
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // An abort cancels the wait, which then throws operation_aborted and unwinds the task.
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield() {
  co_await stop_if_aborted();
  // A post cannot be cancelled, so an abort that arrives meanwhile is seen after it.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await stop_if_aborted();
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { abort(); }

void TaskHandle::abort() {
  if (!state_ || state_->ended || state_->abort_requested) return;
  state_->abort_requested = true;
  state_->signal.emit(asio::cancellation_type::terminal);
}

bool TaskHandle::finished() const { return !state_ || state_->ended; }

TaskHandle spawn(const Executor& executor, Task<void> task) {
  auto state = std::make_shared<TaskHandle::State>();
  asio::cancellation_slot slot = state->signal.slot();
  asio::co_spawn(
      executor, start_later(std::move(task)),
      asio::bind_cancellation_slot(slot, [marker = EndMarker(state)](std::exception_ptr error) {
        // Unwinding after an abort throws; that is the abort itself, not a fault.
        if (error && !marker.state().abort_requested) {
          std::rethrow_exception(error);
        }
      }));
  return TaskHandle(std::move(state));
}

Result<Runtime> Runtime::create() {
  try {
    auto context = std::make_unique<asio::io_context>(1);
    // The reactor (epoll, timerfd, eventfd) is made with the first I/O object. Making it here
    // turns a failure into this call's error instead of an exception inside a task.
    asio::steady_timer probe(*context);
    return Runtime(std::move(context));
  } catch (const std::system_error& error) {
    return fail(Error::from_errno(error.code().value()));
  }
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  context_ = std::move(other.context_);
  return *this;
}

Runtime::~Runtime() = default;

void Runtime::start_main(Task<void> main, std::shared_ptr<bool> done,
                         std::shared_ptr<std::exception_ptr> error) {
  asio::co_spawn(*context_, std::move(main),
                 [done = std::move(done), error = std::move(error)](std::exception_ptr e) {
                   *error = e;
                   *done = true;
                 });
}

void Runtime::drive(const bool& done) {
  context_->restart();
  while (!done) {
    // The main task holds outstanding work until it ends, so run_one waits instead of returning
    // 0 while it is pending; 0 means that the context was stopped from elsewhere.
    if (context_->run_one() == 0 && !done) {
      throw std::logic_error("the runtime was stopped while block_on waited");
    }
  }
}

struct AsyncMutex::Waiter {
  explicit Waiter(const Executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  // Never expires by itself: `unlock` cancels it to wake the waiter, an abort cancels it too.
  asio::steady_timer timer;
  bool granted = false;
};

// A waiter's place in the queue, owned by the waiting task's frame. However the frame ends
// (lock taken, abort, or destruction with the runtime), the queue and the lock stay consistent:
// a waiter still queued leaves the queue, and a lock that was handed to it but never taken goes
// on to the next waiter.
class AsyncMutex::QueueEntry {
 public:
  QueueEntry(AsyncMutex* mutex, Waiter* waiter)
      : mutex_(mutex),
        waiter_(waiter),
        position_(mutex->waiters_.insert(mutex->waiters_.end(), waiter)) {}
  QueueEntry(const QueueEntry&) = delete;
  QueueEntry& operator=(const QueueEntry&) = delete;
  ~QueueEntry() {
    if (!waiter_->granted) {
      mutex_->waiters_.erase(position_);
    } else if (!taken_) {
      mutex_->unlock();
    }
  }
  void take() { taken_ = true; }

 private:
  AsyncMutex* mutex_;
  Waiter* waiter_;
  std::list<Waiter*>::iterator position_;
  bool taken_ = false;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (mutex_) mutex_->unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (mutex_) mutex_->unlock();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await stop_if_aborted();
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  Waiter waiter(co_await asio::this_coro::executor);
  QueueEntry entry(this, &waiter);
  asio::error_code ignored;
  co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // Woken without the lock: only an abort does that. Woken with it but aborted meanwhile: the
  // entry passes the lock on while the task unwinds.
  co_await stop_if_aborted();
  if (!waiter.granted) throw_aborted();
  entry.take();
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace oak::runtime
