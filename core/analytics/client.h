// The analytics client: the identity values and device facts that go into every event, the
// queued batcher and the send loop. Creating it decides where the event queue lives: in
// analytics_queue.db in the data directory, or in memory when a launch option asks for that or
// the file cannot be opened.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/error.h"
#include "base/runtime.h"
#include "core/analytics/events.h"
#include "tracking/queue/event_send_daemon.h"
#include "tracking/queue/queued_batcher.h"

namespace oak::core::analytics {

inline constexpr std::string_view CLIENT_TARGET = "oak_launcher_core::analytics::client";

// What became of one event by the end of the service's wait.
enum class Delivery {
  Sent,     // the endpoint accepted it
  Queued,   // not delivered yet, kept in analytics_queue.db for the next run that opens it
  Lost,     // not delivered, and kept only in memory: lost with this process
  Dropped,  // the endpoint refused it for good
  Refused,  // refused before it was queued (the batcher's limits): never sent, never kept
};

// Why track_and_flush failed. `error` carries the contexts; `refusal`, when set, is the
// batcher's own reason for refusing the record ("message too large"): the record never entered a
// batch, so nothing of it is queued or will ever be sent.
struct TrackFailure {
  Error error;
  std::optional<std::string> refusal{};
};

// What became of an entry that the send loop had its time with: still queued, it is Queued when
// the queue file keeps it and Lost when only memory does; gone, it is Dropped when the loop gave
// it up and Sent otherwise.
Delivery delivery_of(const tracking::EntryStanding& standing, bool dropped);

struct AnalyticsClientConfig {
  std::string write_key;
  std::string user_id;
  std::string os;
  std::string launcher_version;
};

// Where the client sends and how its send loop paces itself; the defaults are the program's.
struct AnalyticsClientSettings {
  std::string endpoint_base_url;
  tracking::SendLoopTiming send_loop_timing;
  tracking::RetryPauses retry_pauses;
};

// Owned by the analytics service and used by one task at a time. Dropping it aborts the send
// loop and lets go of the shared queue and transport; the persistent queue's file is released
// once the loop is gone too.
class AnalyticsClient {
 public:
  // Must run inside the runtime that `executor` belongs to: the send loop starts there and
  // runs its first cycle when the caller next yields. Fails with "Cannot build the HTTP client"
  // and the transport's error as cause when libcurl cannot be set up; nothing is started then.
  static Result<AnalyticsClient> create(const AnalyticsClientConfig& config,
                                        const asio::any_io_executor& executor,
                                        const AnalyticsClientSettings& settings);

  // Builds the event's tracking record, pushes it through the queued batcher and flushes the
  // batch into the queue as one entry. `message_id`, when given, is the record's "messageId"
  // (a caller that must name the event before it is built); otherwise a new one is made. Errors
  // carry the contexts "Error on track_and_flush", then "Cannot track" or "Cannot flush" twice.
  runtime::Task<std::expected<void, TrackFailure>> track_and_flush(
      const AnalyticsEvent& event, const std::optional<std::string>& message_id = {});

  // Whether the send loop gave entry `id` up (the endpoint refused it for good).
  bool dropped(tracking::QueueEntryId id) const;

  // The event's properties with the common ones merged in: "os", "launcherVersion",
  // "sessionId", "appId" and the campaign id replace the event's values; the device
  // fingerprint fills in only what the event leaves out.
  nlohmann::json merged_properties(const AnalyticsEvent& event) const;

  tracking::EventSendDaemon& send_daemon() { return send_daemon_; }

 private:
  AnalyticsClient(const AnalyticsClientConfig& config, std::string session_id,
                  tracking::QueuedBatcher batcher, tracking::EventSendDaemon send_daemon,
                  std::shared_ptr<std::vector<tracking::QueueEntryId>> dropped,
                  nlohmann::json common_properties);

  // The event's record, with the message id that track_and_flush was given, if any.
  tracking::Track build_record(const AnalyticsEvent& event);
  runtime::Task<std::expected<void, TrackFailure>> track(const AnalyticsEvent& event);

  std::string user_id_;
  std::string os_;
  std::string launcher_version_;
  std::string session_id_;
  tracking::QueuedBatcher batcher_;
  tracking::EventSendDaemon send_daemon_;
  // The entries the send loop gave up, filled in by its on_dropped callback.
  std::shared_ptr<std::vector<tracking::QueueEntryId>> dropped_;
  std::optional<std::string> campaign_id_;
  // The "messageId" that track_and_flush was given for the record that track builds next.
  std::optional<std::string> next_message_id_;
  nlohmann::json common_properties_;
};

// The values that every event carries besides its own properties.
struct CommonProperties {
  std::string os;
  std::string launcher_version;
  std::string session_id;
  std::string app_id;
  std::optional<std::string> campaign_id;
  nlohmann::json device;  // the device fingerprint, an object
};

// `properties` with the common values merged in: "os", "launcherVersion", "sessionId", "appId"
// and "campaign_anon_user_id" (when there is a campaign id) replace what the event has; each
// device entry is added only where the event has no value of that name.
nlohmann::json with_common_properties(nlohmann::json properties, const CommonProperties& common);

// The event queue chosen by the launch options: memory when "force-in-memory-analytics-queue" is
// set (the data directory is not touched), else analytics_queue.db in the data directory, or
// memory again when that file cannot be opened (logged at ERROR with SQLite's text).
tracking::CombinedAnalyticsEventQueue choose_event_queue(bool force_in_memory);

// The extra member of every tracking record the client builds: a random version 4 UUID made
// once, when the record is built. It stays with the record through the queue, so every resend of
// a batch whose response was lost carries the same ids and the endpoint can drop the repeats.
inline constexpr std::string_view MESSAGE_ID_KEY = "messageId";

// The `Track` record of one event as the client builds it at `timestamp`: identity
// `AnonymousId` with `user_id`, no integrations, and a new "messageId" in `extra`. When the
// entropy source does not answer, the record goes without a message id rather than with one that
// another record could share.
tracking::Track track_record(const std::string& user_id, std::string event,
                             nlohmann::json properties, nlohmann::json context, DateTime timestamp);

// A new session id: a random version 4 UUID, lower-case and hyphenated. The entropy source not
// answering is not worth losing the event over, so a fixed all-zero id stands in then.
std::string new_session_id();

}  // namespace oak::core::analytics
