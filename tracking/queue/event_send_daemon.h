// The send loop: takes the newest queued entry, sends it, and deletes it once it is delivered
// or can never be delivered. Waits with a capped doubling delay after failures, tells its
// callbacks about entries it gives up and failures it meets, and offers a wait with which a
// caller lets it empty the queue before the process ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "tracking/http.h"
#include "tracking/queue/event_queue.h"
#include "tracking/queue/queued_batcher.h"

namespace oak::tracking {

using namespace std::chrono_literals;

inline constexpr runtime::Clock::duration BASE_RETRY_DELAY = 200ms;
inline constexpr runtime::Clock::duration IDLE_POLL_INTERVAL = 200ms;
inline constexpr runtime::Clock::duration MAX_RETRY_DELAY = 60s;
inline constexpr runtime::Clock::duration DRAIN_POLL_INTERVAL = 50ms;
inline constexpr runtime::Clock::duration DEFAULT_DRAIN_LIMIT = 500ms;

// The transport as the send loop handle and the running loop share it. Its lock is held for one
// whole send, with the transport's own attempts and pauses.
using SharedHttpClient = std::shared_ptr<runtime::AsyncLocked<HttpClient>>;

// The loop's waits. `sleep` is the one seam through which tests watch the waits (the loop's and
// those of `wait_until_empty`) without sleeping them out.
struct SendLoopTiming {
  runtime::Clock::duration base_delay = BASE_RETRY_DELAY;
  runtime::Clock::duration idle_poll_interval = IDLE_POLL_INTERVAL;
  runtime::Clock::duration max_retry_delay = MAX_RETRY_DELAY;
  std::function<runtime::Task<void>(runtime::Clock::duration)> sleep = runtime::sleep;
};

// Told about entries the loop gives up (`on_dropped`) and about the first failure of a run of
// failures (`on_failed`); a network failure is retried without a word, unless it carries a final
// status that is neither 2xx nor 4xx/5xx (a 3xx left after the redirects), which `on_failed`
// names. Called on the loop's task.
struct SendLoopCallbacks {
  std::function<void(const EventSendError&)> on_dropped;
  std::function<void(const EventSendError&)> on_failed;
};

// The analytics client's callbacks: `on_dropped` logs "Analytics event dropped: {}" at ERROR and
// reports "Analytics event dropped"; `on_failed` logs "Analytics send failed, will retry: {}" at
// WARN and, for a rejection only, reports "Analytics send rejected". Both log to "dest:file".
SendLoopCallbacks analytics_send_callbacks();

// Where one queue entry stands.
struct EntryStanding {
  bool queued = false;   // still in the queue
  bool on_disk = false;  // kept in the queue file (CombinedAnalyticsEventQueue::keeps_on_disk)
};

// The handle of the loop, owned by the analytics client. Dropping it aborts the loop.
class EventSendDaemon {
 public:
  EventSendDaemon(std::string write_key, SharedEventQueue queue, SharedHttpClient transport,
                  SendLoopCallbacks callbacks, SendLoopTiming timing = {});

  // Aborts the loop of this handle if one runs, then spawns a new one on `executor`. Returns at
  // once; the first cycle runs when the runtime next gets control.
  void start(const asio::any_io_executor& executor);

  // Returns once a check finds the queue empty or the time limit (500 ms when none is given) has
  // passed on the monotonic clock, checking every DRAIN_POLL_INTERVAL. Sends nothing itself: it
  // only gives the loop, on the same runtime, time to send.
  runtime::Task<void> wait_until_empty(
      std::optional<runtime::Clock::duration> limit = std::nullopt);

  // The queue's newest entry; none when the queue is empty or cannot be read. Right after a
  // caller queued an entry and before it yields to the loop, that entry.
  runtime::Task<std::optional<QueueEntryId>> newest_entry();

  // Where entry `id`, the newest one when it was queued, stands: queued while it is still the
  // newest entry (nothing newer is queued meanwhile by the one caller). A queue that cannot be
  // read counts as still holding it.
  runtime::Task<EntryStanding> standing_of(QueueEntryId id);

 private:
  std::string write_key_;
  SharedEventQueue queue_;
  SharedHttpClient transport_;
  SendLoopCallbacks callbacks_;
  SendLoopTiming timing_;
  std::optional<runtime::TaskHandle> task_;
};

}  // namespace oak::tracking
