/*
 * Sends queued webhook rows to their channels and writes each outcome back to the row.
 * webhook_loop wakes after every pause and calls dispatch_one until it answers false or an error.
 * dispatch_one claims a row, looks up its channel, builds and signs the body, sends it, then
 * either marks the row delivered or passes a text to record_failure, which counts the attempt and
 * sets the next one. The state that lasts between passes is in the database, apart from an
 * in-memory set of the channels already warned about. A pass that stops on a JobError leaves the
 * row due with its count unchanged, so a later pass claims it again.
 */
#include "daemon/jobs/webhook_dispatch.hpp"

#include "auth/encoding.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace halvenord::jobs::kinds::webhook_dispatch {

namespace {

constexpr std::string_view log_target = "halvenord::jobs::worker_pool";

// Channels whose empty secret was already reported.
std::mutex warned_mutex;
// Guarded by warned_mutex. Entries stay until the process ends, so a restarted daemon warns again.
std::set<Uuid> warned_channels;

void warn_empty_secret_once(const Uuid& channel) {
  {
    // The lock covers the insert alone; the log call runs after it is released.
    std::lock_guard lock(warned_mutex);
    // insert reports false in `second` when the channel was already there, which is how repeats
    // are dropped.
    if (!warned_channels.insert(channel).second) return;
  }
  hv::log::warn(log_target, "webhook channel has an empty secret; sending unsigned",
                {{"channel_id", boost::json::string(ids::to_string(channel))}});
}

// The client's error text without the URL: the address the client names is that of the
// channel, which hosting users may later read in last_error.
std::string transport_text(const http::ClientError& e) {
  switch (e.kind) {
    case http::ClientError::Kind::setup: return "client setup failed";
    case http::ClientError::Kind::invalid_url: return "invalid url";
    case http::ClientError::Kind::resolve: return "host name did not resolve";
    case http::ClientError::Kind::connect: return "connection failed";
    case http::ClientError::Kind::connect_timeout: return "connect timed out";
    case http::ClientError::Kind::timeout: return "timed out";
    case http::ClientError::Kind::tls: return "tls handshake or certificate verification failed";
    case http::ClientError::Kind::io: return "connection lost";
    case http::ClientError::Kind::protocol: return "invalid http answer";
  }
  // Reached only by a value that is none of the cases above.
  return "request failed";
}

}  // namespace

// A count of 1 gives index 0 and 60 s, a count of 4 gives index 3 and 3600 s. A count of 5 gives
// 21600 s, but claim_sql takes only rows with fewer than 5 attempts, so that delay is stored and
// never acted on. The clamp keeps the index inside the array for counts below 1 or above 5.
std::int64_t retry_delay_secs(std::int32_t new_attempts) noexcept {
  const std::int32_t index = std::clamp<std::int32_t>(new_attempts - 1, 0, 4);
  return retry_delays_secs[static_cast<std::size_t>(index)];
}

// The result is both what is signed and what is sent, so it must be built once and used unchanged:
// a second serialisation that differed in one byte would not match the signature.
std::string webhook_body(const Uuid& id, std::string_view event_type, const boost::json::value& payload) {
  boost::json::object body;
  body["data"] = payload;
  body["event"] = boost::json::string_view(event_type.data(), event_type.size());
  body["id"] = ids::to_string(id);
  return hv::json::to_string(boost::json::value(std::move(body)));
}

std::string signature(const std::vector<std::uint8_t>& secret, std::string_view body) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // data() of an empty vector may be null; this gives HMAC a valid address to go with the key
  // length of 0.
  static const unsigned char empty_key = 0;
  HMAC(EVP_sha256(), secret.empty() ? &empty_key : secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), tag, &len);
  // SHA-256 writes 32 bytes, so the hex part has 64 characters and the whole value 71. Only the
  // first `len` bytes of the larger buffer are read.
  return "sha256=" + ::auth::hex_lower({tag, len});
}

// Codes under 100 are padded with zeros to three digits: 7 starts the text as "007".
std::string status_text(int status) { return fmt::format("{:03} {}", status, http::reason_phrase(status)); }

// `context` is a format string read at run time and filled with one argument, the error. It is a
// view kept across suspensions, so its characters must outlive the awaited call, as a literal's
// do.
boost::asio::awaitable<hv::Result<std::uint64_t, JobError>> enqueue(std::shared_ptr<pg::Pool> pool, std::string event,
                                                                   boost::json::value payload,
                                                                   std::string_view context) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(JobError::db(fmt::format(fmt::runtime(context), conn.error())));
  // The arguments follow the statement's numbering, payload as $1 and event as $2, the reverse of
  // this function's parameters.
  auto n = co_await conn->execute(enqueue_sql, payload, event);
  if (!n) co_return std::unexpected(JobError::db(fmt::format(fmt::runtime(context), n.error())));
  co_return *n;
}

boost::asio::awaitable<hv::Result<void, JobError>> record_failure(std::shared_ptr<pg::Pool> pool, Uuid id,
                                                                 std::int32_t attempts, std::string text) {
  // The count is computed from the value read at the claim and written as an absolute number. A
  // row claimed with 1 attempt gets 2, and retry_delay_secs(2) puts it off by 300 s.
  const std::int32_t new_count = attempts + 1;
  const std::int64_t delay = retry_delay_secs(new_count);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(JobError::db(fmt::format("record failure: {}", conn.error())));
  auto n = co_await conn->execute(failure_sql, new_count, text, delay, id);
  if (!n) co_return std::unexpected(JobError::db(fmt::format("record failure: {}", n.error())));
  co_return hv::Result<void, JobError>{};
}

boost::asio::awaitable<hv::Result<bool, JobError>> dispatch_one(AppState state, DispatchOptions options) {
  if (!state.db) co_return std::unexpected(JobError::internal("webhook dispatch: no database pool"));
  auto pool = state.db;

  // 1. Claim the oldest due row.
  Uuid id{};
  std::string event_type;
  boost::json::value payload;
  Uuid channel{};
  std::int32_t attempts = 0;
  {
    // Each database step takes its connection in a block of its own, so none is held during the
    // HTTP request or while record_failure acquires another.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(JobError::db(fmt::format("claim webhook: {}", conn.error())));
    auto row = co_await conn->query_opt(claim_sql);
    if (!row) co_return std::unexpected(JobError::db(fmt::format("claim webhook: {}", row.error())));
    if (!*row) co_return false;
    const auto& r = **row;
    auto v_id = r.get<Uuid>("id");
    auto v_event = r.get<std::string>("event_type");
    auto v_payload = r.get<boost::json::value>("payload");
    auto v_channel = r.get<Uuid>("target_channel");
    auto v_attempts = r.get<std::int32_t>("attempts");
    // Checks the columns in the order listed and reports the first that could not be read; past
    // this loop all five can be dereferenced.
    for (const pg::Error* e : {v_id ? nullptr : &v_id.error(), v_event ? nullptr : &v_event.error(),
                               v_payload ? nullptr : &v_payload.error(), v_channel ? nullptr : &v_channel.error(),
                               v_attempts ? nullptr : &v_attempts.error()}) {
      if (e != nullptr) co_return std::unexpected(JobError::db(fmt::format("claim webhook: {}", *e)));
    }
    id = *v_id;
    event_type = std::move(*v_event);
    payload = std::move(*v_payload);
    channel = *v_channel;
    attempts = *v_attempts;
  }

  // Captures this coroutine's locals by reference, so its result has to be awaited here, while
  // they live. A recorded failure answers true, since the row was dealt with and the drain may go
  // on to the next.
  auto fail = [&](std::string text) -> boost::asio::awaitable<hv::Result<bool, JobError>> {
    auto recorded = co_await record_failure(pool, id, attempts, std::move(text));
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
    co_return true;
  };

  // 2. The channel.
  boost::json::value config;
  std::optional<std::vector<std::uint8_t>> secret;
  // Tells a missing channel from one without a secret, and lets the failure be recorded after the
  // block has ended.
  bool found = false;
  {
    const std::string channel_text = ids::to_string(channel);
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(JobError::db(fmt::format("lookup channel {}: {}", channel_text, conn.error())));
    auto row = co_await conn->query_opt(channel_sql, channel);
    if (!row) co_return std::unexpected(JobError::db(fmt::format("lookup channel {}: {}", channel_text, row.error())));
    if (*row) {
      auto v_config = (*row)->get<boost::json::value>("config");
      if (!v_config) {
        co_return std::unexpected(JobError::db(fmt::format("lookup channel {}: {}", channel_text, v_config.error())));
      }
      auto v_secret = (*row)->get<std::optional<std::vector<std::uint8_t>>>("secret");
      if (!v_secret) {
        co_return std::unexpected(JobError::db(fmt::format("lookup channel {}: {}", channel_text, v_secret.error())));
      }
      config = std::move(*v_config);
      secret = std::move(*v_secret);
      found = true;
    }
  }
  // Counts as an attempt like any other failure, so a channel enabled again before the fifth one
  // still receives the event. The waits between the five add up to at least 60 + 300 + 900 + 3600
  // = 4860 s.
  if (!found) co_return co_await fail("channel disabled or missing");

  // 3. The URL.
  const auto* obj = config.if_object();
  // A config that is no object, has no "url", or has one that is not a string ends in the same
  // failure text.
  const boost::json::value* url_value = obj != nullptr ? obj->if_contains("url") : nullptr;
  if (url_value == nullptr || !url_value->is_string()) co_return co_await fail("channel config missing 'url'");
  std::string url(url_value->get_string());

  // 4. The body, 5. the signature.
  http::ClientRequest request;
  request.method = http::Method::post;
  request.url = std::move(url);
  request.body = webhook_body(id, event_type, payload);
  request.headers.set("content-type", "application/json");
  // A NULL secret sends without the header and without a warning.
  if (secret) {
    if (secret->empty()) {
      warn_empty_secret_once(channel);
    } else {
      request.headers.set(signature_header, signature(*secret, request.body));
    }
  }

  // 6. A client for this attempt.
  http::ClientOptions client_options;
  client_options.total_timeout = options.timeout;
  // Connecting may not take longer than the whole request: a 2 s timeout lowers a longer connect
  // timeout to 2 s and leaves a shorter one as it is.
  client_options.connect_timeout = std::min<std::chrono::milliseconds>(client_options.connect_timeout, options.timeout);
  client_options.ca_pem = options.ca_pem;
  auto client = http::Client::make(std::move(client_options));
  // Not the channel's doing, so no attempt is counted; the error ends the drain instead.
  if (!client) {
    co_return std::unexpected(JobError::internal(fmt::format("build http client: {}", client.error().to_string())));
  }

  // 7. Send it; the answer's body is not looked at.
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    if (answer.error().is_timeout()) co_return co_await fail("timeout");
    co_return co_await fail(fmt::format("transport: {}", transport_text(answer.error())));
  }
  // Any other status, redirects included, is recorded as a failure below.
  if (answer->status >= 200 && answer->status <= 299) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(JobError::db(fmt::format("mark delivered: {}", conn.error())));
    auto n = co_await conn->execute(delivered_sql, id);
    if (!n) co_return std::unexpected(JobError::db(fmt::format("mark delivered: {}", n.error())));
    co_return true;
  }
  co_return co_await fail(fmt::format("http {}", status_text(answer->status)));
}

}  // namespace halvenord::jobs::kinds::webhook_dispatch

namespace halvenord::jobs::worker_pool {

boost::asio::awaitable<void> webhook_loop(AppState state, std::shared_ptr<hv::ShutdownSignal> shutdown,
                                          std::chrono::milliseconds pause,
                                          kinds::webhook_dispatch::DispatchOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    boost::asio::steady_timer timer(executor, pause);
    // as_tuple turns errors into values, so whichever wait completes first decides and the other
    // is cancelled without throwing. The index is 0 for the timer and 1 for shutdown.
    auto woke = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                          shutdown->wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // raised() also catches a shutdown that came just as the timer won.
    if (woke.index() == 1 || shutdown->raised()) co_return;
    for (;;) {
      auto one = co_await kinds::webhook_dispatch::dispatch_one(state, options);
      if (!one) {
        hv::log::warn("halvenord::jobs::worker_pool", "webhook dispatch failed", {{"error", boost::json::string(one.error().to_string())}});
        // Leaves the drain but not the loop: the row is still due, so trying again at once could
        // repeat the same error without a pause.
        break;
      }
      // A failed delivery answers true and is put off by at least 60 s, so the drain moves on to
      // other due rows and stops here when none is left.
      if (!*one) break;
    }
  }
}

}  // namespace halvenord::jobs::worker_pool
