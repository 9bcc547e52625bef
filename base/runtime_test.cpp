/*
 * Exercises the runtime through block_on: results, spawning, sleeping, aborting, shutdown,
 * escaping exceptions and the asynchronous lock. Tasks append to vectors or hold counted
 * resources, and the tests compare these with the expected order or count once the runtime has
 * run. An abort or a spawn only queues work, so a test has to give the runtime turns, by settle or
 * by polling a handle, before it checks the effect.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace oak::runtime {
namespace {

using namespace std::chrono_literals;

// Long enough never to end during a test: a task sleeping this long only ends by abort.
constexpr auto FOREVER = std::chrono::hours(24);

// Turns a failed creation into an exception, so that a test stops at its setup. The runtime is
// move-only and has to be moved out of the result.
Runtime make_runtime() {
  auto runtime = Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error().full_form());
  return std::move(*runtime);
}

// Counts how many of its kind are alive, to see that frames really released what they held.
struct Resource {
  explicit Resource(int& alive) : alive_(alive) { ++alive_; }
  ~Resource() { --alive_; }
  // Without copies, one increment is matched by exactly one decrement.
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  int& alive_;
};

// Lets the runtime run its ready tasks a few times over.
Task<void> settle() {
  // One yield is one trip through the ready queue. Starting a task, unwinding it or handing a lock
  // on may take several trips, so a single yield would not be enough.
  for (int i = 0; i < 10; ++i) co_await yield();
}

// A result type without a default constructor: block_on has to keep an empty place for the result
// until the task delivers it.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Runtime, BlockOnReturnsTheResultOfTheTask) {
  Runtime runtime = make_runtime();
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_EQ(runtime.block_on([]() -> Task<NoDefault> { co_return NoDefault(7); }()).value, 7);
  // A move-only result that also crosses a suspension; "moved out" has 9 characters.
  EXPECT_EQ(runtime
                .block_on([]() -> Task<std::unique_ptr<std::string>> {
                  co_await yield();
                  co_return std::make_unique<std::string>("moved out");
                }())
                ->size(),
            9u);
  bool ran = false;
  runtime.block_on([](bool& flag) -> Task<void> {
    co_await sleep(1ms);
    flag = true;
  }(ran));
  EXPECT_TRUE(ran);
}

TEST(Runtime, CreateReportsTheOperatingSystemError) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check memory it reports on; without descriptors it
  // reports false faults inside Asio.
  GTEST_SKIP() << "needs descriptors that the sanitizers' runtime also needs";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With no descriptor left to open, the reactor cannot be made.
  rlimit none = saved;
  // Only the soft limit drops. The hard limit stays, so an unprivileged process may raise the soft
  // one again.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto runtime = Runtime::create();
  // Restored before the result is examined: a failing ASSERT returns at once and would leave later
  // tests without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().full_form(), "Too many open files (os error 24)");
}

TEST(Runtime, SpawnedTasksInterleaveWithTheMainTask) {
  Runtime runtime = make_runtime();
  std::vector<std::string> steps;
  runtime.block_on([](std::vector<std::string>& steps) -> Task<void> {
    // State goes in as parameters, which are stored in the coroutine frame. Captures would stay in
    // the lambda object, a temporary that is gone before the spawned task first runs.
    TaskHandle worker = spawn(co_await asio::this_coro::executor, [](std::vector<std::string>& steps) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        steps.push_back("worker " + std::to_string(i));
        co_await yield();
      }
    }(steps));
    // The new task has not run yet: spawning never runs it inside the spawner's turn.
    steps.push_back("spawned");
    // A yield puts the task behind those already ready. The worker was queued by the spawn, ahead
    // of main's first yield, so it leads each round: worker 0, main 0, worker 1, main 1.
    for (int i = 0; i < 3; ++i) {
      co_await yield();
      steps.push_back("main " + std::to_string(i));
    }
    while (!worker.finished()) co_await yield();
  }(steps));
  EXPECT_EQ(steps, (std::vector<std::string>{"spawned", "worker 0", "main 0", "worker 1", "main 1",
                                             "worker 2", "main 2"}));
}

TEST(Runtime, SleepsEndInTheOrderOfTheirDeadlines) {
  Runtime runtime = make_runtime();
  std::vector<int> order;
  auto sleeper = [](std::vector<int>& order, int id, Clock::duration d) -> Task<void> {
    auto start = Clock::now();
    co_await sleep(d);
    EXPECT_GE(Clock::now() - start, d);
    order.push_back(id);
  };
  runtime.block_on([](auto sleeper, std::vector<int>& order) -> Task<void> {
    std::vector<TaskHandle> handles;
    // Spawned as 3, 1, 2, so neither the spawn order nor its reverse can produce the expected 1,
    // 2, 3. The handles are kept in the vector because dropping one would abort its sleeper.
    handles.push_back(spawn(co_await asio::this_coro::executor, sleeper(order, 3, 300ms)));
    handles.push_back(spawn(co_await asio::this_coro::executor, sleeper(order, 1, 100ms)));
    handles.push_back(spawn(co_await asio::this_coro::executor, sleeper(order, 2, 200ms)));
    // Ends well before the earliest deadline of 100 ms, so 0 comes first although main began its
    // sleep after the spawns.
    co_await sleep(1ms);
    order.push_back(0);
    for (auto& handle : handles) {
      while (!handle.finished()) co_await sleep(10ms);
    }
  }(sleeper, order));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Runtime, AbortUnwindsASleepingTaskAndReleasesItsFrames) {
  Runtime runtime = make_runtime();
  int alive = 0;
  bool went_on = false;
  auto inner = [](int& alive, bool& went_on) -> Task<void> {
    Resource held(alive);
    co_await sleep(FOREVER);
    went_on = true;
  };
  // Two nested frames each hold a Resource, so the count shows whether the abort unwinds the whole
  // chain: releasing only the inner frame would leave 1.
  TaskHandle handle =
      spawn(runtime.executor(), [](auto inner, int& alive, bool& went_on) -> Task<void> {
        Resource held(alive);
        co_await inner(alive, went_on);
        went_on = true;
      }(inner, alive, went_on));
  runtime.block_on(settle());
  EXPECT_EQ(alive, 2);
  EXPECT_FALSE(handle.finished());

  handle.abort();
  // The abort has only cancelled the timer; the frames unwind while the runtime runs.
  runtime.block_on(settle());
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(went_on);
  handle.abort();  // Aborting an ended task does nothing.
}

TEST(Runtime, AbortBeforeTheFirstTurnAndSelfAbortStopAtTheNextSuspension) {
  Runtime runtime = make_runtime();
  std::vector<std::string> steps;
  TaskHandle never_started =
      spawn(runtime.executor(), [](std::vector<std::string>& steps) -> Task<void> {
        steps.push_back("never");
        co_return;
      }(steps));
  // Requested before the runtime has had a turn: the yield in front of the task's body ends it, so
  // the body is never entered.
  never_started.abort();

  // Declared separately so that the task can refer to its own handle. The assignment completes
  // before the runtime first runs the task.
  TaskHandle self;
  self = spawn(runtime.executor(),
               [](std::vector<std::string>& steps, TaskHandle& self) -> Task<void> {
                 steps.push_back("before");
                 self.abort();
                 // The abort takes effect at the next suspension point, not in the middle of this
                 // turn.
                 steps.push_back("same turn");
                 // Nothing was being awaited when the abort came, so there was no operation to
                 // cancel; yield finds the request on entry and throws.
                 co_await yield();
                 steps.push_back("after");
               }(steps, self));

  runtime.block_on(settle());
  EXPECT_TRUE(never_started.finished());
  EXPECT_TRUE(self.finished());
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "same turn"}));
}

TEST(Runtime, DestroyingTheHandleAbortsTheTask) {
  Runtime runtime = make_runtime();
  int alive = 0;
  {
    TaskHandle handle = spawn(runtime.executor(), [](int& alive) -> Task<void> {
      Resource held(alive);
      co_await sleep(FOREVER);
    }(alive));
    runtime.block_on(settle());
    EXPECT_EQ(alive, 1);
  }
  // Leaving the block destroyed the handle, which requests the abort; this run releases the frame.
  runtime.block_on(settle());
  EXPECT_EQ(alive, 0);
}

TEST(Runtime, DestroyingTheRuntimeDestroysPendingTasks) {
  int alive = 0;
  // The handles and the mutex are declared outside the block so that they outlive the runtime.
  // Destroying the frames releases guards and queue entries, which still reach into the mutex.
  TaskHandle sleeping, waiting, queued;
  auto mutex = std::make_shared<AsyncMutex>();
  {
    Runtime runtime = make_runtime();
    sleeping = spawn(runtime.executor(), [](int& alive) -> Task<void> {
      Resource held(alive);
      co_await sleep(FOREVER);
    }(alive));
    waiting =
        spawn(runtime.executor(), [](int& alive, std::shared_ptr<AsyncMutex> mutex) -> Task<void> {
          Resource held(alive);
          auto guard = co_await mutex->lock();
          co_await sleep(FOREVER);
        }(alive, mutex));
    // Spawned after the holder, so it asks second and is still queued at shutdown.
    queued =
        spawn(runtime.executor(), [](int& alive, std::shared_ptr<AsyncMutex> mutex) -> Task<void> {
          Resource held(alive);
          auto guard = co_await mutex->lock();
          ADD_FAILURE() << "the queued waiter must not get the lock while the runtime shuts down";
        }(alive, mutex));
    runtime.block_on(settle());
    EXPECT_EQ(alive, 3);
    EXPECT_TRUE(mutex->is_locked());
  }
  EXPECT_EQ(alive, 0);
  // Holds for either order of destruction. If the holder's frame goes first, the lock is granted
  // to the queued waiter, whose entry passes it on untaken; if the waiter goes first, it just
  // leaves the queue.
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_TRUE(sleeping.finished());
  EXPECT_TRUE(waiting.finished());
  EXPECT_TRUE(queued.finished());
  // Destroying the handles after their runtime is gone is safe (they abort nothing).
}

TEST(Runtime, AnExceptionOtherThanAnAbortLeavesBlockOn) {
  Runtime runtime = make_runtime();
  TaskHandle handle = spawn(runtime.executor(), []() -> Task<void> {
    throw std::runtime_error("fault in a task");
    // Never reached, but it makes the lambda a coroutine, so the throw happens when the task runs
    // and not when the lambda is called.
    co_return;
  }());
  // The fault belongs to the spawned task, not to the sleep: it is rethrown from that task's
  // completion handler and passes through the loop driving the runtime, so block_on ends long
  // before the 24 hours.
  EXPECT_THROW(runtime.block_on(sleep(FOREVER)), std::runtime_error);
  // The main task's own exception takes another path: it is stored with the outcome and rethrown
  // once the task is done.
  EXPECT_THROW(runtime.block_on([]() -> Task<int> {
    throw std::logic_error("fault in the main task");
    co_return 0;
  }()),
               std::logic_error);
  // The runtime stays usable.
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  Runtime runtime = make_runtime();
  std::vector<int> order;
  runtime.block_on([](std::vector<int>& order) -> Task<void> {
    AsyncMutex mutex;
    std::vector<TaskHandle> handles;
    auto waiter = [](AsyncMutex& mutex, std::vector<int>& order, int id) -> Task<void> {
      auto guard = co_await mutex.lock();
      order.push_back(id);
      co_await sleep(1ms);
    };
    {
      // Held while the five waiters line up, so they all have to queue.
      auto guard = co_await mutex.lock();
      for (int id = 0; id < 5; ++id) {
        handles.push_back(spawn(co_await asio::this_coro::executor, waiter(mutex, order, id)));
        // Gives the new task its turn to reach lock() before the next one is spawned, which fixes
        // the queue order as 0 to 4.
        co_await yield();
      }
    }
    // A task that asks after the lock was handed on waits behind the earlier waiters.
    handles.push_back(spawn(co_await asio::this_coro::executor, waiter(mutex, order, 5)));
    for (auto& handle : handles) {
      while (!handle.finished()) co_await yield();
    }
    EXPECT_FALSE(mutex.is_locked());
  }(order));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A waiter aborted while queued, or aborted after the lock was handed to it but before it
// resumed, must not keep the lock nor swallow the wake-up of the waiter behind it.
TEST(AsyncMutex, AnAbortedWaiterPassesTheLockOn) {
  enum class When { WhileQueued, AfterTheHandOver };
  for (When when : {When::WhileQueued, When::AfterTheHandOver}) {
    SCOPED_TRACE(when == When::WhileQueued ? "aborted while queued" : "aborted after hand-over");
    Runtime runtime = make_runtime();
    int alive = 0;
    std::vector<std::string> got;
    runtime.block_on([](When when, int& alive, std::vector<std::string>& got) -> Task<void> {
      AsyncMutex mutex;
      auto waiter = [](AsyncMutex& mutex, int& alive, std::vector<std::string>& got,
                       std::string name) -> Task<void> {
        Resource held(alive);
        auto guard = co_await mutex.lock();
        got.push_back(name);
      };
      // In an optional, so that the lock can be released by reset at a chosen moment.
      std::optional<AsyncMutex::Guard> guard = co_await mutex.lock();
      TaskHandle aborted = spawn(co_await asio::this_coro::executor, waiter(mutex, alive, got, "aborted"));
      TaskHandle next = spawn(co_await asio::this_coro::executor, waiter(mutex, alive, got, "next"));
      // Brings both tasks to their wait in lock(), with "aborted" at the front of the queue.
      co_await settle();
      EXPECT_EQ(alive, 2);
      if (when == When::WhileQueued) {
        aborted.abort();
        co_await settle();
        // The aborted waiter has unwound and left the queue, so the release below finds only
        // "next".
        EXPECT_EQ(alive, 1);
        guard.reset();
      } else {
        guard.reset();  // Hands the lock to "aborted", which has not resumed yet.
        // The lock is already granted but not taken. As the task unwinds, its queue entry unlocks,
        // which grants the lock to "next"; without that step the loop below would never end.
        aborted.abort();
      }
      while (!next.finished()) co_await yield();
      EXPECT_TRUE(aborted.finished());
      EXPECT_FALSE(mutex.is_locked());
    }(when, alive, got));
    EXPECT_EQ(got, std::vector<std::string>{"next"});
    EXPECT_EQ(alive, 0);
  }
}

TEST(AsyncLocked, GivesAccessToTheValueUnderItsLock) {
  Runtime runtime = make_runtime();
  // Built in place because the mutex inside makes AsyncLocked neither copyable nor movable.
  auto shared = std::make_shared<AsyncLocked<std::vector<int>>>(std::in_place);
  runtime.block_on([](std::shared_ptr<AsyncLocked<std::vector<int>>> shared) -> Task<void> {
    auto appender = [](std::shared_ptr<AsyncLocked<std::vector<int>>> shared,
                       int base) -> Task<void> {
      auto locked = co_await shared->lock();
      // Holding the lock across a suspension keeps the other writer out.
      locked->push_back(base);
      co_await sleep(5ms);
      locked->push_back(base + 1);
    };
    TaskHandle first = spawn(co_await asio::this_coro::executor, appender(shared, 10));
    TaskHandle second = spawn(co_await asio::this_coro::executor, appender(shared, 20));
    while (!first.finished() || !second.finished()) co_await yield();
    auto locked = co_await shared->lock();
    // Without the lock, the second writer would run during the first one's sleep and give 10, 20,
    // 11, 21.
    EXPECT_EQ(*locked, (std::vector<int>{10, 11, 20, 21}));
  }(shared));
}

}  // namespace
}  // namespace oak::runtime
