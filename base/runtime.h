// The single-threaded asynchronous runtime: one Asio io_context driven by the thread that calls
// `Runtime::block_on`, tasks as C++20 coroutines (`Task<T>`), spawning and aborting tasks,
// sleeping, and a first-come-first-served asynchronous lock.
//
// Everything here belongs to the thread that drives the runtime: tasks, handles, locks and guards
// are used from that thread only. There is no second thread; the runtime starts none.
//
// Exceptions. The rest of the code base reports errors as values and throws nothing. Asio ends a
// coroutine whose awaited operation is cancelled by throwing inside it; this runtime uses exactly
// that to abort a task and keeps it inside: a task ended by `TaskHandle::abort` ends quietly. Any
// other exception that ends a task is a programming error (or std::bad_alloc) and is not
// swallowed: it leaves the `block_on` call that was driving the runtime, unchanged.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace oak::runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;

// Ends the calling task, as an abort does, when `TaskHandle::abort` has been called for it. The
// suspension points of this runtime (`sleep`, `yield`, `AsyncMutex::lock`) call it before they
// suspend and after they resume; code that waits on other Asio operations calls it before waiting
// so that an abort requested while the task was running takes effect at its next wait.
Task<void> stop_if_aborted();

// Suspends the calling task for `duration` (at least until the next turn of the runtime).
Task<void> sleep(Clock::duration duration);

// Lets every other task that is ready run once before the calling task goes on.
Task<void> yield();

// The handle of a spawned task. Move-only; destroying it aborts the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&& other) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  // Stops the task at its next suspension point; when it is suspended now, the awaited operation
  // is cancelled. The task unwinds (its coroutine frames are destroyed, RAII releases what they
  // hold) the next time the runtime runs, or when the runtime is destroyed. Does nothing for a
  // task that has ended, or for an empty handle.
  void abort();
  // True once the task has ended: completed, unwound after an abort, or destroyed together with
  // its runtime. An empty handle counts as finished.
  bool finished() const;

  struct State {
    asio::cancellation_signal signal;
    bool abort_requested = false;
    bool ended = false;
  };

 private:
  friend TaskHandle spawn(const Executor& executor, Task<void> task);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts `task` on `executor`. The task first runs when the runtime next gets a turn, never
// inside this call.
[[nodiscard]] TaskHandle spawn(const Executor& executor, Task<void> task);

class Runtime {
 public:
  // Creates the io_context and its reactor (epoll, timer and wake-up descriptors). An OS failure
  // is returned as "{description} (os error {code})".
  static Result<Runtime> create();

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts the runtime down: every task still on it is destroyed without being resumed, so its
  // coroutine frames and what they hold are released. Objects with Asio I/O parts created on this
  // runtime must not outlive it (task frames that own them are fine).
  ~Runtime();

  // Runs `task` to completion on the calling thread, driving every other task on this runtime
  // while it waits, and returns its result. Tasks that are still running when it returns stay on
  // the runtime and go on at the next `block_on`. Must not be called from inside a task.
  template <class T>
  T block_on(Task<T> task);

  Executor executor() const { return context_->get_executor(); }

 private:
  template <class T>
  struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
  };

  explicit Runtime(std::unique_ptr<asio::io_context> context) : context_(std::move(context)) {}

  template <class T>
  static Task<void> store_outcome(Task<T> task, std::shared_ptr<Outcome<T>> outcome);
  void start_main(Task<void> main, std::shared_ptr<bool> done,
                  std::shared_ptr<std::exception_ptr> error);
  // Runs handlers until `done` is true.
  void drive(const bool& done);

  std::unique_ptr<asio::io_context> context_;
};

// A first-come-first-served asynchronous lock for tasks of one runtime. Not movable: waiters
// point at it. It must outlive every guard and every waiting task.
class AsyncMutex {
 public:
  // Holds the lock; unlocks (handing the lock to the next waiter, if any) when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes when the calling task holds the lock; waiters get it in the order they asked. A
  // waiter that is aborted leaves the queue without taking the lock, and the lock goes on to the
  // next waiter.
  Task<Guard> lock();
  bool is_locked() const { return locked_; }

 private:
  struct Waiter;
  class QueueEntry;
  void unlock();

  bool locked_ = false;
  // Tasks waiting for the lock, oldest first. Whenever the lock is free this is empty: an unlock
  // hands the lock straight to the oldest waiter.
  std::list<Waiter*> waiters_;
};

// Access to a value of an AsyncLocked while its lock is held; unlocks when destroyed.
template <class T>
class Locked {
 public:
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  template <class U>
  friend class AsyncLocked;
  Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}

  AsyncMutex::Guard guard_;
  T* value_;
};

// A value paired with its asynchronous lock. Shared objects are held as
// std::shared_ptr<AsyncLocked<T>>.
template <class T>
class AsyncLocked {
 public:
  explicit AsyncLocked(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit AsyncLocked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Locked<T>> lock() { co_return Locked<T>(co_await mutex_.lock(), &value_); }

 private:
  AsyncMutex mutex_;
  T value_;
};

template <class T>
Task<void> Runtime::store_outcome(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    outcome->value.emplace(co_await std::move(task));
  }
}

template <class T>
T Runtime::block_on(Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  auto done = std::shared_ptr<bool>(outcome, &outcome->done);
  auto error = std::shared_ptr<std::exception_ptr>(outcome, &outcome->error);
  start_main(store_outcome(std::move(task), outcome), done, error);
  drive(*done);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace oak::runtime
