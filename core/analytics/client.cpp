/*
 * Turns one analytics event into a tracking record and moves it by way of a batcher into a queue
 * that a send loop drains. Creation picks the queue, shares it between the batcher and the loop,
 * and starts the loop. After that, track_and_flush builds the record, pushes it and flushes it, so
 * that the event becomes a queue entry the loop can see. Batcher and loop meet only in that locked
 * queue; the loop's callback and the client also share a list of entry ids given up, which
 * delivery_of needs to tell Dropped from Sent.
 */
#include "core/analytics/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/build_config.h"
#include "base/date_time.h"
#include "base/log.h"
#include "base/uuid.h"
#include "core/analytics/fingerprint.h"
#include "core/analytics/network_info.h"
#include "core/environment.h"
#include "core/installs.h"
#include "tracking/http.h"

namespace oak::core::analytics {
namespace {

using nlohmann::json;
using tracking::CombinedAnalyticsEventQueue;
using tracking::InMemoryAnalyticsEventQueue;
using tracking::PersistentAnalyticsEventQueue;

}  // namespace

// Unlike a message id, a session id may repeat: when no random UUID can be had, separate clients
// report the same fixed id instead of failing to start.
std::string new_session_id() {
  auto id = random_uuid();
  return id ? *id : std::string("00000000-0000-4000-8000-000000000000");
}

// The time is a parameter and the clock is not read here, so two calls with equal arguments give
// records that differ in nothing but the message id.
tracking::Track track_record(const std::string& user_id, std::string event, json properties,
                             json context, DateTime timestamp) {
  tracking::Track record;
  record.user = tracking::AnonymousId{user_id};
  record.event = std::move(event);
  record.properties = std::move(properties);
  record.timestamp = timestamp;
  record.context = std::move(context);
  if (auto id = random_uuid()) record.extra.emplace(MESSAGE_ID_KEY, std::move(*id));
  return record;
}

// Has no error result: whatever goes wrong with the folder or the file is logged and ends in a
// usable memory queue. The flag is tested first, so app_directory is not even called when it is
// set.
CombinedAnalyticsEventQueue choose_event_queue(bool force_in_memory) {
  if (force_in_memory) {
    log::info(CLIENT_TARGET,
              "CombinedAnalyticsEventQueue created with InMemory queue by flag, "
              "InMemoryAnalyticsEventQueue in use");
    return CombinedAnalyticsEventQueue(InMemoryAnalyticsEventQueue());
  }
  // The program that reports has made sure of the folder; should it have gone since, the
  // event still goes out from memory.
  auto folder = app_directory();
  if (!folder) {
    log::error(CLIENT_TARGET,
               "Cannot create persistent event queue, fallback to InMemory queue: {}",
               folder.error().full_form());
    return CombinedAnalyticsEventQueue(InMemoryAnalyticsEventQueue());
  }
  // The file can be held by one queue at a time. While another one has it open, this open fails
  // and the run goes on in memory.
  auto persistent = PersistentAnalyticsEventQueue::open(*folder);
  if (!persistent) {
    log::error(CLIENT_TARGET,
               "Cannot create persistent event queue, fallback to InMemory queue: {}",
               persistent.error().text());
    return CombinedAnalyticsEventQueue(InMemoryAnalyticsEventQueue());
  }
  // A file that opened but fails to store (a full disk, an I/O error) must not cost this run's
  // event: it is kept in memory and still delivered now.
  return CombinedAnalyticsEventQueue(
      std::move(*persistent), [](const tracking::EventQueueError& error) {
        log::error(CLIENT_TARGET,
                   "Cannot store analytics event in persistent queue, keeping it in InMemory queue "
                   "for this run: {}",
                   error.text());
      });
}

Result<AnalyticsClient> AnalyticsClient::create(const AnalyticsClientConfig& config,
                                                const asio::any_io_executor& executor,
                                                const AnalyticsClientSettings& settings) {
  const Args args = load_args();
  // The batcher and the send loop get the same queue object: what a flush puts in is what the loop
  // takes out. The lock keeps their accesses apart.
  auto queue = std::make_shared<runtime::AsyncLocked<CombinedAnalyticsEventQueue>>(
      choose_event_queue(args.force_in_memory_analytics_queue));
  tracking::QueuedBatcher batcher(json{{"direct", true}}, queue);
  std::string session_id = new_session_id();

  auto http = tracking::HttpClient::create(settings.endpoint_base_url, settings.retry_pauses);
  // Without an HTTP client nothing can ever be delivered: the program that reports decides
  // what that ends.
  if (!http) return fail(http.error().wrap("Cannot build the HTTP client"));
  auto transport = std::make_shared<runtime::AsyncLocked<tracking::HttpClient>>(std::move(*http));

  // The entries given up are remembered, so that the client can tell a dropped event from a
  // delivered one: both leave the queue.
  auto dropped = std::make_shared<std::vector<tracking::QueueEntryId>>();
  tracking::SendLoopCallbacks callbacks = tracking::analytics_send_callbacks();
  // The logging callback is moved into the lambda before on_dropped is overwritten, so it still
  // runs, after the id has been noted. An error of another kind than NeverSendable is logged but
  // adds no id.
  callbacks.on_dropped = [logged = std::move(callbacks.on_dropped),
                          dropped](const tracking::EventSendError& error) {
    if (const auto* never = std::get_if<tracking::EventSendError::NeverSendable>(&error.value)) {
      dropped->push_back(never->id);
    }
    logged(error);
  };
  tracking::EventSendDaemon daemon(config.write_key, queue, transport, std::move(callbacks),
                                   settings.send_loop_timing);
  daemon.start(executor);

  return AnalyticsClient(config, std::move(session_id), std::move(batcher), std::move(daemon),
                         std::move(dropped), fingerprint_properties());
}

// The device properties arrive ready made: the fingerprint is taken once in create and reused for
// later events. The write key is not kept here, since only the send loop needs it.
AnalyticsClient::AnalyticsClient(const AnalyticsClientConfig& config, std::string session_id,
                                 tracking::QueuedBatcher batcher,
                                 tracking::EventSendDaemon send_daemon,
                                 std::shared_ptr<std::vector<tracking::QueueEntryId>> dropped,
                                 nlohmann::json common_properties)
    : user_id_(config.user_id),
      os_(config.os),
      launcher_version_(config.launcher_version),
      session_id_(std::move(session_id)),
      batcher_(std::move(batcher)),
      send_daemon_(std::move(send_daemon)),
      dropped_(std::move(dropped)),
      common_properties_(std::move(common_properties)) {}

// `properties` must be an object. The device loop asks whether the key exists, not what it holds,
// so an event's null also keeps the device value out. Without a campaign id, a
// "campaign_anon_user_id" set by the event itself stays.
json with_common_properties(json properties, const CommonProperties& common) {
  properties["os"] = common.os;
  properties["launcherVersion"] = common.launcher_version;
  properties["sessionId"] = common.session_id;
  properties["appId"] = common.app_id;
  if (common.campaign_id) properties["campaign_anon_user_id"] = *common.campaign_id;
  for (const auto& [key, value] : common.device.items()) {
    if (!properties.contains(key)) properties[key] = value;
  }
  return properties;
}

json AnalyticsClient::merged_properties(const AnalyticsEvent& event) const {
  return with_common_properties(event_properties(event),
                                CommonProperties{
                                    .os = os_,
                                    .launcher_version = launcher_version_,
                                    .session_id = session_id_,
                                    .app_id = std::string(build_config::APP_ID),
                                    .campaign_id = campaign_id_,
                                    .device = common_properties_,
                                });
}

[[gnu::noinline]] tracking::Track AnalyticsClient::build_record(const AnalyticsEvent& event) {
  // The network context and the timestamp are taken now, when the record is built, so they
  // describe the moment of the event even if it is delivered in a later run.
  tracking::Track record =
      track_record(user_id_, std::string(event_name(event)), merged_properties(event),
                   json{{"network", network_context_value()}}, DateTime::now_utc());
  // The caller named the event already.
  if (auto named = std::exchange(next_message_id_, std::nullopt)) {
    // track_record has usually put a random id in already, so this must replace it; a plain
    // emplace would keep the random one. The exchange above empties next_message_id_, so a given
    // id names one record only.
    record.extra.insert_or_assign(std::string(MESSAGE_ID_KEY), std::move(*named));
  }
  return record;
}

runtime::Task<std::expected<void, TrackFailure>> AnalyticsClient::track(
    const AnalyticsEvent& event) {
  using Tracked = std::expected<void, TrackFailure>;
  // Gives the reason twice: behind its context in `error`, and alone in `refusal`. A record over
  // the size limit yields "Cannot push message to batcher: message too large" and the refusal
  // "message too large".
  const auto refused = [](std::string_view context, const tracking::TrackingClientError& error) {
    const std::string reason(tracking::text(error));
    return Tracked(std::unexpect,
                   TrackFailure{Error(fmt::format("{}: {}", context, reason)), reason});
  };
  tracking::Track record = build_record(event);

  tracking::Batcher::PushResult pushed = batcher_.push(std::move(record));
  if (!pushed) co_return refused("Cannot push message to batcher", pushed.error());
  auto* handed_back = std::get_if<tracking::Batcher::Full>(&*pushed);
  if (handed_back == nullptr) co_return Tracked{};

  // The batch is full: queue it and start the record off in a fresh one, where a record that
  // passed the size limit always fits.
  auto flushed = co_await batcher_.flush();
  // `refusal` stays unset, because here the flush failed and the batcher did not turn the record
  // down.
  if (!flushed) co_return Tracked(std::unexpect, TrackFailure{Error(flushed.error().text())});
  // handed_back points into `pushed`, so the message has to be moved out before the next line
  // assigns to `pushed` and destroys what it points to.
  tracking::BatchMessage again = std::move(handed_back->message);
  pushed = batcher_.push(std::move(again));
  if (!pushed) co_return refused("Cannot push message even after flush", pushed.error());
  co_return Tracked{};
}

runtime::Task<std::expected<void, TrackFailure>> AnalyticsClient::track_and_flush(
    const AnalyticsEvent& event, const std::optional<std::string>& message_id) {
  // Set before track runs, because build_record picks it up there. Assigning an empty value also
  // clears any id left from before. A second call must not start while one is under way, or it
  // could overwrite this id.
  next_message_id_ = message_id;
  auto tracked = co_await track(event);
  if (!tracked) {
    TrackFailure failure = std::move(tracked.error());
    // Only `error` is wrapped, the last context being the outermost; `refusal` passes through
    // unchanged for the caller to read.
    failure.error = std::move(failure.error).wrap("Cannot track").wrap("Error on track_and_flush");
    co_return std::unexpected(std::move(failure));
  }
  // The send loop reads the queue and not the batcher, so without this flush the record would sit
  // in the batch unsent.
  auto flushed = co_await batcher_.flush();
  if (!flushed) {
    co_return std::unexpected(TrackFailure{Error(flushed.error().text())
                                               .wrap("Cannot flush")
                                               .wrap("Cannot flush")
                                               .wrap("Error on track_and_flush")});
  }
  co_return std::expected<void, TrackFailure>{};
}

// The list has no lock of its own: this must not run in parallel with the send loop's callback,
// which appends to it.
bool AnalyticsClient::dropped(tracking::QueueEntryId id) const {
  return std::find(dropped_->begin(), dropped_->end(), id) != dropped_->end();
}

// `dropped` counts only once the entry has left the queue. With queued true, on_disk false and
// dropped true the answer is still Lost.
Delivery delivery_of(const tracking::EntryStanding& standing, bool dropped) {
  if (standing.queued) return standing.on_disk ? Delivery::Queued : Delivery::Lost;
  return dropped ? Delivery::Dropped : Delivery::Sent;
}

}  // namespace oak::core::analytics
