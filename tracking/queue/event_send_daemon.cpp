/*
 * Delivers queued analytics messages from a background task that peeks the newest entry, sends it,
 * and removes it by id. `run_cycle` does one such round and returns an outcome; `run_loop` turns
 * the outcome into the next wait, callback or removal and keeps the retry state between rounds.
 * The queue and the transport are shared with the handle behind async locks. The handle's own
 * methods take the queue lock only for short looks at the queue, so the loop can go on between
 * them.
 */
#include "tracking/queue/event_send_daemon.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/report_hub.h"

namespace oak::tracking {
namespace {

using runtime::Clock;
using runtime::Task;

// Nothing was queued: the loop clears its failure state and waits for the poll interval.
struct Idle {};
// An entry was delivered, now or in an earlier cycle, and is deleted: the loop goes on to the next
// one without a wait.
struct Sent {};
using Outcome = std::variant<Idle, Sent, EventSendError>;

// What one running loop owns: copies of the handle's settings and shared handles.
struct Loop {
  std::string write_key;
  SharedEventQueue queue;
  SharedHttpClient transport;
  SendLoopCallbacks callbacks;
  SendLoopTiming timing;
};

using NeverSendable = EventSendError::NeverSendable;
using UnreadableRow = EventSendError::UnreadableRow;
using NetworkFailure = EventSendError::NetworkFailure;
using Rejected = EventSendError::Rejected;
using Unremovable = EventSendError::Unremovable;

// Decides what becomes of an entry after a failed send: NeverSendable has it deleted, while
// NetworkFailure and Rejected keep it for another try. For example, 413 is dropped, 429 and 503
// are retried quietly, and 401 or 404 are retried but reported as rejected.
EventSendError classify_send_failure(QueueEntryId id, const TrackingClientError& error) {
  const auto* network = std::get_if<NetworkError>(&error);
  // An error other than a network error, such as a message that is too large, comes from the
  // message itself and would recur at each attempt.
  if (network == nullptr) return {NeverSendable{id, error}};
  const HttpFailure& failure = network->failure;
  if (!failure.status) return {NetworkFailure{id, failure}};
  const unsigned status = *failure.status;
  // A final status outside 400-599 (a 3xx left after the redirects, a 1xx, 600 and above) is no
  // answer about the message: it stays queued as after a network failure.
  if (status < 400 || status > 599) return {NetworkFailure{id, failure}};
  if (status == 400 || status == 413 || status == 422) return {NeverSendable{id, error}};
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return {NetworkFailure{id, failure}};
  }
  return {Rejected{id, failure}};
}

// One cycle: the newest entry is sent unless it is the one already delivered but not deleted,
// then deleted. The queue lock is held for one queue operation at a time and never across the
// send; the transport lock for the whole send.
Task<Outcome> run_cycle(Loop& loop, const std::optional<QueueEntryId>& unremoved) {
  const std::string write_key = loop.write_key;
  // Declared outside the block so that the result outlives the lock, which is released before
  // anything slow happens.
  std::expected<std::optional<QueuedMessage>, EventQueueError> peeked;
  {
    auto queue = co_await loop.queue->lock();
    peeked = queue->peek();
  }
  if (!peeked) {
    const auto& error = peeked.error().value;
    // The peek has already deleted an unreadable row, so this outcome carries no id and needs no
    // remove.
    if (const auto* json = std::get_if<EventQueueError::Json>(&error)) {
      co_return EventSendError{UnreadableRow{json->error}};
    }
    if (const auto* sqlite = std::get_if<EventQueueError::Sqlite>(&error)) {
      co_return EventSendError{EventSendError::Sqlite{sqlite->error}};
    }
    // A peek never runs out of ids; should one ever fail otherwise, treat it as a queue failure.
    co_return EventSendError{EventSendError::Sqlite{
        SqliteError{.call = "peek", .code = 0, .message = peeked.error().text()}}};
  }
  if (!*peeked) co_return Idle{};
  QueuedMessage entry = std::move(**peeked);

  // An empty `unremoved` differs from any id, so normally the entry is sent. When it names this
  // entry, the send is skipped and only the delete is tried again, which avoids delivering the
  // message twice.
  if (unremoved != entry.id) {
    std::expected<void, TrackingClientError> sent;
    {
      auto transport = co_await loop.transport->lock();
      sent = co_await transport->send(write_key, entry.message);
    }
    if (!sent) co_return classify_send_failure(entry.id, sent.error());
  }

  std::expected<void, SqliteError> removed;
  {
    // The queue was unlocked during the send and may have a newer entry by now, so the delete goes
    // by id and not by position.
    auto queue = co_await loop.queue->lock();
    removed = queue->remove(entry.id);
  }
  if (!removed) co_return EventSendError{Unremovable{entry.id, removed.error()}};
  co_return Sent{};
}

// Compares with half the cap before doubling, so the multiplication cannot overflow. From 200 ms
// with a cap of 60 s the delays run 400 ms, 800 ms and so on to 51.2 s, which is above 30 s and
// therefore leads to 60 s.
Clock::duration doubled(Clock::duration delay, Clock::duration cap) {
  if (delay > cap / 2) return cap;
  return std::min(delay * 2, cap);
}

// Takes the loop's data by value so that it lives in the coroutine frame; a reference could dangle
// once the task is suspended.
Task<void> run_loop(Loop loop) {
  Clock::duration delay = loop.timing.base_delay;
  // The entry whose delete failed after it was delivered or given up. It is passed to each cycle
  // and cleared by the next idle or successful one.
  std::optional<QueueEntryId> unremoved;
  // Limits `on_failed` to one call per run of failures. Quiet network failures do not set it, so a
  // later failure of another kind is still reported.
  bool failure_reported = false;

  for (;;) {
    Outcome outcome = co_await run_cycle(loop, unremoved);
    if (std::holds_alternative<Idle>(outcome) || std::holds_alternative<Sent>(outcome)) {
      delay = loop.timing.base_delay;
      unremoved.reset();
      failure_reported = false;
      if (std::holds_alternative<Idle>(outcome)) {
        co_await loop.timing.sleep(loop.timing.idle_poll_interval);
      }
      continue;
    }

    EventSendError error = std::get<EventSendError>(std::move(outcome));
    if (const auto* never = std::get_if<NeverSendable>(&error.value)) {
      loop.callbacks.on_dropped(error);
      // Copied because `never` points into `error`, which is assigned anew below.
      const QueueEntryId id = never->id;
      std::expected<void, SqliteError> removed;
      {
        auto queue = co_await loop.queue->lock();
        removed = queue->remove(id);
      }
      // The next entry follows at once, but the delay and the failure flag stay: a dropped message
      // does not show that the endpoint works again.
      if (removed) continue;
      // Falls through to the failure path, which records the id. The next cycle then retries only
      // the delete, so the entry is neither sent nor announced as dropped again.
      error = EventSendError{Unremovable{id, removed.error()}};
    } else if (std::holds_alternative<UnreadableRow>(error.value)) {
      loop.callbacks.on_dropped(error);
      continue;
    }

    // A network failure is retried without a word, unless the endpoint answered with a final
    // status that is no answer about the message (a 3xx, 1xx, 600 and above): that one is named.
    const auto* network = std::get_if<NetworkFailure>(&error.value);
    const bool unexpected_status =
        network != nullptr && network->failure.status &&
        (*network->failure.status < 400 || *network->failure.status > 599);
    if (network == nullptr || unexpected_status) {
      if (const auto* unremovable = std::get_if<Unremovable>(&error.value)) {
        unremoved = unremovable->id;
      }
      if (!failure_reported) loop.callbacks.on_failed(error);
      failure_reported = true;
    }
    // Waits with the current delay before doubling it, so the first retry comes after the base
    // delay.
    co_await loop.timing.sleep(delay);
    delay = doubled(delay, loop.timing.max_retry_delay);
  }
}

void report(std::string_view message, std::string_view grouping, const EventSendError& error) {
  report_hub::ScopeGuard scope;
  scope.set_tag("analytics_send_error", std::string(error.kind_text()));
  scope.set_extra("detail", error.text());
  // Groups by cause only. The detail text contains message ids and would otherwise split one
  // problem into many groups.
  scope.set_fingerprint({std::string(grouping), std::string(error.kind_text())});
  report_hub::capture_message(message, log::Level::Error);
}

}  // namespace

SendLoopCallbacks analytics_send_callbacks() {
  return SendLoopCallbacks{
      .on_dropped =
          [](const EventSendError& error) {
            log::error("dest:file", "Analytics event dropped: {}", error.text());
            report("Analytics event dropped", "analytics_event_dropped", error);
          },
      .on_failed =
          [](const EventSendError& error) {
            log::warn("dest:file", "Analytics send failed, will retry: {}", error.text());
            if (std::holds_alternative<Rejected>(error.value)) {
              report("Analytics send rejected", "analytics_send_rejected", error);
            }
          },
  };
}

EventSendDaemon::EventSendDaemon(std::string write_key, SharedEventQueue queue,
                                 SharedHttpClient transport, SendLoopCallbacks callbacks,
                                 SendLoopTiming timing)
    : write_key_(std::move(write_key)),
      queue_(std::move(queue)),
      transport_(std::move(transport)),
      callbacks_(std::move(callbacks)),
      timing_(std::move(timing)) {}

void EventSendDaemon::start(const asio::any_io_executor& executor) {
  // The old task is dropped before the new one is spawned, so this handle does not hold two loops
  // over one queue. The new loop starts with the base delay and no remembered entry.
  task_.reset();
  task_.emplace(runtime::spawn(
      executor, run_loop(Loop{write_key_, queue_, transport_, callbacks_, timing_})));
}

Task<void> EventSendDaemon::wait_until_empty(std::optional<Clock::duration> limit) {
  const Clock::duration time_limit = limit.value_or(DEFAULT_DRAIN_LIMIT);
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      time_limit > Clock::time_point::max() - now ? now : now + time_limit;
  for (;;) {
    // The lock lives only in the block below. Holding it during the sleep would keep the loop from
    // the very queue it is meant to empty.
    bool empty = false;
    {
      auto queue = co_await queue_->lock();
      const auto peeked = queue->peek();
      // A queue that cannot be read counts as not empty, so the wait goes on until the deadline.
      empty = peeked.has_value() && !peeked->has_value();
    }
    // Checked after the peek, so the queue is looked at once even with a limit of zero.
    if (empty || Clock::now() >= deadline) co_return;
    co_await timing_.sleep(DRAIN_POLL_INTERVAL);
  }
}

Task<std::optional<QueueEntryId>> EventSendDaemon::newest_entry() {
  std::optional<QueueEntryId> newest;
  {
    auto queue = co_await queue_->lock();
    if (auto peeked = queue->peek(); peeked && *peeked) newest = (*peeked)->id;
  }
  co_return newest;
}

Task<EntryStanding> EventSendDaemon::standing_of(QueueEntryId id) {
  EntryStanding standing;
  {
    // One lock covers both questions, so the two answers describe the same moment.
    auto queue = co_await queue_->lock();
    standing.on_disk = queue->keeps_on_disk(id);
    auto peeked = queue->peek();
    // Only the newest entry is compared: once `id` is removed, the peek shows an older entry or
    // none, and `queued` becomes false.
    standing.queued = !peeked || (*peeked && (*peeked)->id == id);
  }
  co_return standing;
}

}  // namespace oak::tracking
