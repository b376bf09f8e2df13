#pragma once
// Outgoing webhooks: producers queue an event with one INSERT per occurrence (a row per
// subscribed channel in outgoing_webhooks); one dispatcher task per daemon delivers the due
// rows one at a time, oldest first, as a signed POST, and retries failures after 60, 300,
// 900 and 3600 seconds, giving a row up after its fifth failed attempt.
//
// The request: POST to the channel's config "url" as stored, content-type application/json,
// body {"data":<payload>,"event":"<event_type>","id":"<row id>"} (keys in byte order at every
// depth), and, when the channel has a non-empty secret, the header
// "x-halvenore-signature: sha256=<hex HMAC-SHA-256 of the body>". An empty stored secret is
// taken as no secret (WARN once per channel). TLS checks the certificate and the host name
// against the system trust store; redirects are not followed (a 3xx is a failure). The
// recorded failure texts never contain the URL.
#include "common/result.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pg {
class Pool;
}

namespace halvenord::jobs::kinds::webhook_dispatch {

// Queueing an event: $1 the payload (jsonb), $2 the event name.
inline constexpr std::string_view enqueue_sql =
    "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), $2, $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = $2 AND enabled";

inline constexpr std::string_view claim_sql =
    "UPDATE outgoing_webhooks SET last_attempt_at = now() WHERE id = ( SELECT id FROM outgoing_webhooks WHERE "
    "delivered_at IS NULL AND next_attempt_at <= now() AND attempts < 5 ORDER BY created_at FOR UPDATE SKIP LOCKED "
    "LIMIT 1 ) RETURNING id, event_type, payload, target_channel, attempts";
inline constexpr std::string_view channel_sql =
    "SELECT config, secret FROM notifications_channels WHERE id = $1 AND enabled = true";
inline constexpr std::string_view delivered_sql = "UPDATE outgoing_webhooks SET delivered_at = now() WHERE id = $1";
inline constexpr std::string_view failure_sql =
    "UPDATE outgoing_webhooks SET attempts = $1, last_error = $2, next_attempt_at = now() + make_interval(secs => $3) WHERE id = $4";

inline constexpr std::array<std::int64_t, 5> retry_delays_secs = {60, 300, 900, 3600, 21600};
inline constexpr std::int32_t attempt_limit = 5;
inline constexpr std::chrono::seconds request_timeout{10};
inline constexpr std::string_view signature_header = "x-halvenore-signature";

// Queues `event` with `payload` for every enabled subscription; the number of rows inserted
// (0 when nobody subscribed). Errors: Db `context` ("queue webhook: {}") filled with the
// database's text.
boost::asio::awaitable<hv::Result<std::uint64_t, JobError>> enqueue(std::shared_ptr<pg::Pool> pool, std::string event,
                                                                   boost::json::value payload,
                                                                   std::string_view context = "queue webhook: {}");

// The delay after a failure that brings the count to `new_attempts` (index clamped to 0..4).
std::int64_t retry_delay_secs(std::int32_t new_attempts) noexcept;

// The body sent for a row.
std::string webhook_body(const Uuid& id, std::string_view event_type, const boost::json::value& payload);
// "sha256=" + lower-case hex HMAC-SHA-256 of `body` keyed with `secret`.
std::string signature(const std::vector<std::uint8_t>& secret, std::string_view body);
// "<code> <standard reason phrase>", or "<code> <unknown status code>".
std::string status_text(int status);

struct DispatchOptions {
  std::chrono::milliseconds timeout = request_timeout;
  // PEM trust anchors instead of the system store (tests).
  std::optional<std::string> ca_pem;
};

// Claims and handles at most one due row: true when a row was claimed and its outcome
// written, false when none was due, or the JobError that stopped the pass.
boost::asio::awaitable<hv::Result<bool, JobError>> dispatch_one(AppState state, DispatchOptions options = {});

// Writes one failed attempt: attempts = attempts + 1, last_error = text, next attempt after
// the retry delay. Errors: Db "record failure: {}".
boost::asio::awaitable<hv::Result<void, JobError>> record_failure(std::shared_ptr<pg::Pool> pool, Uuid id,
                                                                 std::int32_t attempts, std::string text);

}  // namespace halvenord::jobs::kinds::webhook_dispatch

namespace halvenord::jobs::worker_pool {

// The dispatcher: waits `pause` (5 s) or shutdown, then drains the due rows; ends only on
// shutdown (never inside a drain). Spawn it once, on a strand of its own:
//   asio::co_spawn(asio::make_strand(executor), webhook_loop(state, shutdown), detached_logged);
boost::asio::awaitable<void> webhook_loop(AppState state, std::shared_ptr<hv::ShutdownSignal> shutdown,
                                          std::chrono::milliseconds pause = std::chrono::seconds(5),
                                          kinds::webhook_dispatch::DispatchOptions options = {});

}  // namespace halvenord::jobs::worker_pool
