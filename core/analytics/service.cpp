#include "core/analytics/service.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/build_config.h"
#include "base/log.h"
#include "core/config.h"
#include "platform/system_info.h"

namespace oak::core::analytics {

std::string tracking_endpoint() {
  const char* value = std::getenv("OAK_TRACKING_ENDPOINT");
  if (value != nullptr && *value != '\0') return value;
  return std::string(build_config::TRACKING_ENDPOINT);
}

runtime::Task<Result<EventFate>> send_analytics_event(AnalyticsEvent event,
                                                      runtime::Clock::time_point deliver_by,
                                                      std::optional<std::string> message_id) {
  // Named rather than a temporary in the co_await expression: GCC 12 destroys such temporaries
  // twice.
  AnalyticsClientSettings settings{
      .endpoint_base_url = tracking_endpoint(),
      .send_loop_timing = {},
      .retry_pauses = {},
  };
  co_return co_await send_analytics_event(std::move(event), std::move(settings), deliver_by,
                                          std::move(message_id));
}

runtime::Task<Result<EventFate>> send_analytics_event(AnalyticsEvent event,
                                                      AnalyticsClientSettings settings,
                                                      runtime::Clock::time_point deliver_by,
                                                      std::optional<std::string> message_id) {
  log::info(ANALYTICS_TARGET,
            "TRACKING_WRITE_KEY is set successfully from environment variable, tracking is "
            "available");
  const AnalyticsClientConfig config{
      .write_key = std::string(build_config::TRACKING_WRITE_KEY),
      .user_id = analytics_user_id_or_fallback(),
      .os = std::string(platform::OS_NAME),
      .launcher_version = std::string(build_config::VERSION),
  };

  const auto executor = co_await asio::this_coro::executor;
  auto client = AnalyticsClient::create(config, executor, settings);
  if (!client) co_return fail(client.error());
  // The event's entry, to tell at the end what became of it; none when it could not be queued.
  std::optional<tracking::QueueEntryId> entry;
  std::optional<std::string> refusal;
  if (auto sent = co_await client->track_and_flush(event, message_id); !sent) {
    log::error(ANALYTICS_TARGET, "Cannot send event: {}", sent.error().error.full_form());
    refusal = std::move(sent.error().refusal);
  } else {
    entry = co_await client->send_daemon().newest_entry();
  }
  // A refused event is not waited for: nothing of it can be delivered.
  if (refusal) co_return EventFate{Delivery::Refused, std::move(*refusal)};
  // A time already past leaves one look at the queue.
  const runtime::Clock::duration left = deliver_by - runtime::Clock::now();
  co_await client->send_daemon().wait_until_empty(
      std::clamp<runtime::Clock::duration>(left, {}, DELIVERY_WAIT));
  if (!entry) co_return EventFate{Delivery::Lost};
  const tracking::EntryStanding standing = co_await client->send_daemon().standing_of(*entry);
  co_return EventFate{delivery_of(standing, client->dropped(*entry))};
}

}  // namespace oak::core::analytics
