#include "daemon/routes/admin/firewall.hpp"

#include "auth/lockout.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace halvenord::routes::admin::firewall {

struct CreateBlockBody {
  std::string target;
  std::optional<std::string> reason;
  std::optional<std::int64_t> expires_in_hours;
};
BOOST_DESCRIBE_STRUCT(CreateBlockBody, (), (target, reason, expires_in_hours))

struct OpenPortBody {
  std::uint16_t port = 0;
  std::string proto;
  std::optional<std::string> scope;
};
BOOST_DESCRIBE_STRUCT(OpenPortBody, (), (port, proto, scope))

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;
using boost::json::object;
using ids::Uuid;

constexpr std::string_view log_target = "halvenord::routes::admin::firewall";
constexpr std::string_view read_scope = "admin.read";
constexpr std::string_view write_scope = "admin.write";

constexpr std::string_view kListBlocks =
    "SELECT id, target, reason, created_by_user_id, expires_at, created_at FROM firewall_blocks ORDER BY created_at DESC";
constexpr std::string_view kInsertBlock =
    "INSERT INTO firewall_blocks (id, target, reason, created_by_user_id, expires_at) VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kBlockTarget = "SELECT target FROM firewall_blocks WHERE id = $1";
constexpr std::string_view kDeleteBlock = "DELETE FROM firewall_blocks WHERE id = $1";
constexpr std::string_view kListEvents =
    "SELECT occurred_at, email, ip, kind FROM brute_force_events WHERE occurred_at > NOW() - INTERVAL '24 hours' "
    "ORDER BY occurred_at DESC LIMIT 200";
constexpr std::string_view kInsertUnlock =
    "INSERT INTO brute_force_events (occurred_at, email, ip, kind) VALUES (NOW(), $1, NULL, 'unlock')";

// SSH, HTTP, HTTPS and the panel's usual admin and user ports; the configured listener ports
// are protected beside them.
constexpr std::array<std::uint16_t, 5> kProtectedPorts = {22, 80, 443, 9876, 9877};
constexpr std::size_t kMaxReason = 256;

http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// A time as the lists write it: RFC 3339, or "" for a year outside 0 to 9999.
boost::json::value time_json(const std::optional<hv::TimePoint>& t) {
  if (!t) return nullptr;
  return boost::json::value(rfc3339(*t).value_or(std::string()));
}

// A source address or network in its canonical form, refused on `field`.
hv::Result<std::string, http::Response> network(std::string_view field, std::string_view text) {
  auto canonical = validate::cidr(text);
  if (!canonical) return std::unexpected(refuse(std::string(field), canonical.error().message));
  return std::move(*canonical);
}

// now + hours, within the years 0 to 9999 (so the list can write it); nullopt beyond.
std::optional<hv::TimePoint> expiry_after(hv::TimePoint now, std::int64_t hours) {
  using std::chrono::microseconds;
  constexpr std::int64_t us_per_hour = std::int64_t{3'600'000'000};
  // Years 0 and 9999 lie about 62.2e9 s before and 253.4e9 s after the epoch.
  constexpr std::int64_t first_us = std::int64_t{-62'167'219'200} * 1'000'000;
  constexpr std::int64_t last_us = std::int64_t{253'402'300'799} * 1'000'000 + 999'999;
  const std::int64_t base = now.time_since_epoch().count();
  if (hours > (last_us - first_us) / us_per_hour || hours < -(last_us - first_us) / us_per_hour) return std::nullopt;
  const std::int64_t at = base + hours * us_per_hour;  // both terms are far from overflowing here
  if (at < first_us || at > last_us) return std::nullopt;
  return hv::TimePoint(microseconds(at));
}

// The helper of the daemon's own host: the firewall is always that host's.
asio::awaitable<hv::Result<std::shared_ptr<hc::HelperClient>, ApiError>> local_helper(const AppState& state) {
  if (!state.host_router) co_return std::unexpected(ApiError::internal("host router: no host router"));
  auto client = co_await state.host_router->client_for_host(std::nullopt);
  if (!client) co_return std::unexpected(ApiError::internal("host router: " + client.error().to_string()));
  co_return std::move(*client);
}

// Sends `request` to the local helper; the reply must be of kind R. `failed` ("helper <verb>:
// {}") takes the error of a failed call, "unexpected helper response: {}" a reply of another kind.
template <class R>
asio::awaitable<hv::Result<void, ApiError>> ask_local(const AppState& state, hc::Request request,
                                                      std::string_view failed) {
  auto helper = co_await local_helper(state);
  if (!helper) co_return std::unexpected(std::move(helper).error());
  auto reply = co_await (*helper)->call(std::move(request));
  if (!reply) co_return std::unexpected(ApiError::internal(fmt::format(fmt::runtime(failed), reply.error())));
  if (!reply->is<R>()) co_return std::unexpected(ApiError::internal("unexpected helper response: " + reply->fmt()));
  co_return hv::Result<void, ApiError>{};
}

// A path port: a decimal number from 0 to 65535 (a leading '+' allowed), refused by the path reader.
Taken<std::uint16_t> path_port(const http::Request& req) {
  const std::string_view text = req.param("port").value_or("");
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(http::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u16`", text)));
  return value;
}

// The configured listener ports, admin in the high half (0: none set).
std::atomic<std::uint32_t> listener_ports{0};

bool protected_port(std::uint16_t port) {
  for (auto p : kProtectedPorts) {
    if (p == port) return true;
  }
  const std::uint32_t configured = listener_ports.load(std::memory_order_acquire);
  const auto admin = static_cast<std::uint16_t>(configured >> 16);
  const auto user = static_cast<std::uint16_t>(configured & 0xffff);
  return (admin != 0 && admin == port) || (user != 0 && user == port);
}

// ---- GET /firewall/blocks ----

asio::awaitable<http::Response> list_blocks(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  boost::json::array items;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return problem(ApiError::db(conn.error().message()));
    auto rows = co_await conn->query(kListBlocks);
    if (!rows) co_return problem(ApiError::db(rows.error().message()));
    items.reserve(rows->size());
    for (const auto& row : *rows) {
      auto id = row.get<Uuid>(0);
      auto target = row.get<std::string>(1);
      auto reason = row.get<std::optional<std::string>>(2);
      auto creator = row.get<std::optional<Uuid>>(3);
      auto expires = row.get<std::optional<hv::TimePoint>>(4);
      auto created = row.get<hv::TimePoint>(5);
      if (!id || !target || !reason || !creator || !expires || !created) co_return problem(ApiError::db("decode firewall block"));
      object block;
      block["created_at"] = time_json(*created);
      block["created_by_user_id"] = *creator ? boost::json::value(ids::to_string(**creator)) : nullptr;
      block["expires_at"] = time_json(*expires);
      block["id"] = ids::to_string(*id);
      block["reason"] = or_null(*reason);
      block["target"] = std::move(*target);
      items.emplace_back(std::move(block));
    }
  }
  object answer;
  answer["items"] = std::move(items);
  co_return json(200, answer);
}

// ---- POST /firewall/blocks ----

asio::awaitable<http::Response> create_block(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateBlockBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const CreateBlockBody& b = call->body;
  auto target = network("target", b.target);
  if (!target) co_return std::move(target).error();
  if (b.reason) {
    if (auto line = validate::single_line("reason", *b.reason); !line)
      co_return refuse(line.error().field, line.error().message);
    if (b.reason->size() > kMaxReason) co_return refuse("reason", fmt::format("must be at most {} bytes", kMaxReason));
  }
  std::optional<hv::TimePoint> expires_at;
  if (b.expires_in_hours) {
    expires_at = expiry_after(state.clock->now(), *b.expires_in_hours);
    if (!expires_at) co_return refuse("expires_in_hours", "expiry must fall within the years 0 to 9999");
  }

  object details;
  details["reason"] = or_null(b.reason);
  details["target"] = *target;
  audit::Entry entry{.actor_user_id = call->caller.user_id,
                     .action = "firewall.block_requested",
                     .target_kind = std::string("firewall"),
                     .target_id = *target,
                     .details = boost::json::value(std::move(details)),
                     .correlation_id = std::nullopt};
  // The row and its audit row first: a block the helper holds is always listed and can be lifted.
  const Uuid id = random_uuid();
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return problem(ApiError::db(conn.error().message()));
    auto tx = co_await conn->transaction();
    if (!tx) co_return problem(ApiError::db(tx.error().message()));
    auto inserted = co_await tx->execute(kInsertBlock, id, *target, b.reason, call->caller.user_id, expires_at);
    if (!inserted) co_return problem(ApiError::db(inserted.error().message()));
    if (auto done = co_await commit_audited(*tx, state, std::move(entry)); !done)
      co_return problem(std::move(done).error());
  }
  hc::Request request = hc::req::FirewallIpBlock{*target, b.reason};
  auto blocked = co_await ask_local<hc::resp::FirewallIpBlocked>(state, std::move(request),
                                                               "helper firewall_ip_block: {}");
  if (!blocked) {
    std::string error;
    if (auto conn = co_await state.db->acquire(); !conn) {
      error = conn.error().message();
    } else if (auto removed = co_await conn->execute(kDeleteBlock, id); !removed) {
      error = removed.error().message();
    }
    if (!error.empty()) {
      const std::string block = ids::to_string(id);
      hv::log::warn(log_target, "block row kept after a failed helper call",
                    {{"block_id", block.c_str()}, {"error", error.c_str()}});
    }
    co_return problem(std::move(blocked).error());
  }
  object answer;
  answer["id"] = ids::to_string(id);
  co_return json(201, answer);
}

// ---- DELETE /firewall/blocks/{id} ----

asio::awaitable<http::Response> delete_block(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  std::string target;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return problem(ApiError::db(conn.error().message()));
    auto row = co_await conn->query_opt(kBlockTarget, call->id);
    if (!row) co_return problem(ApiError::db(row.error().message()));
    if (!*row) co_return problem(ApiError::not_found());
    auto text = (*row)->get<std::string>(0);
    if (!text) co_return problem(ApiError::db(text.error().message()));
    target = std::move(*text);
  }
  object details;
  details["target"] = target;
  audit::Entry entry{.actor_user_id = call->caller.user_id,
                     .action = "firewall.unblock_requested",
                     .target_kind = std::string("firewall"),
                     .target_id = target,
                     .details = boost::json::value(std::move(details)),
                     .correlation_id = std::nullopt};
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  hc::Request request = hc::req::FirewallIpUnblock{target};
  auto lifted = co_await ask_local<hc::resp::FirewallIpUnblocked>(state, std::move(request),
                                                               "helper firewall_ip_unblock: {}");
  if (!lifted) co_return problem(std::move(lifted).error());
  auto conn = co_await state.db->acquire();
  if (!conn) co_return problem(ApiError::db(conn.error().message()));
  if (auto deleted = co_await conn->execute(kDeleteBlock, call->id); !deleted)
    co_return problem(ApiError::db(deleted.error().message()));
  co_return http::Response(204);
}

// ---- POST /firewall/ports ----

asio::awaitable<http::Response> open_port(const AppState& state, http::Request req) {
  auto call = co_await frame<OpenPortBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const OpenPortBody& b = call->body;
  if (b.port == 0) co_return refuse("port", "must be 1..=65535");
  auto proto = parse_proto(b.proto);
  if (!proto) co_return problem(std::move(proto).error());
  std::string scope = "any";
  if (b.scope && *b.scope != "any") {
    auto source = network("scope", *b.scope);
    if (!source) co_return std::move(source).error();
    scope = std::move(*source);
  }

  object details;
  details["port"] = b.port;
  details["proto"] = b.proto;
  details["scope"] = scope;
  audit::Entry entry{.actor_user_id = call->caller.user_id,
                     .action = "firewall.port_opened_requested",
                     .target_kind = std::string("firewall"),
                     .target_id = std::to_string(b.port),
                     .details = boost::json::value(std::move(details)),
                     .correlation_id = std::nullopt};
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  hc::Request request = hc::req::FirewallOpenPort{b.port, *proto, hc::FirewallScope{scope}};
  auto opened = co_await ask_local<hc::resp::FirewallPortOpened>(state, std::move(request),
                                                               "helper firewall_open_port: {}");
  if (!opened) co_return problem(std::move(opened).error());
  co_return http::Response(202);
}

// ---- DELETE /firewall/ports/{port}/{proto} ----

asio::awaitable<http::Response> close_port(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {});
  if (!call) co_return std::move(call).error();
  auto port = path_port(req);
  if (!port) co_return std::move(port).error();
  const std::string proto_text(req.param("proto").value_or(""));
  if (auto refused = require_scope(call->caller, write_scope)) co_return std::move(*refused);

  if (protected_port(*port)) {
    co_return problem(ApiError::forbidden(fmt::format(
        "port {} is protected (ssh, http, https, panel admin, panel user) — closing it would lock the admin out", *port)));
  }
  if (*port == 0) co_return refuse("port", "must be 1..=65535");
  auto proto = parse_proto(proto_text);
  if (!proto) co_return problem(std::move(proto).error());

  object details;
  details["port"] = *port;
  details["proto"] = proto_text;
  audit::Entry entry{.actor_user_id = call->caller.user_id,
                     .action = "firewall.port_closed_requested",
                     .target_kind = std::string("firewall"),
                     .target_id = std::to_string(*port),
                     .details = boost::json::value(std::move(details)),
                     .correlation_id = std::nullopt};
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  hc::Request request = hc::req::FirewallClosePort{*port, *proto};
  auto closed = co_await ask_local<hc::resp::FirewallPortClosed>(state, std::move(request),
                                                               "helper firewall_close_port: {}");
  if (!closed) co_return problem(std::move(closed).error());
  co_return http::Response(202);
}

// ---- GET /lockouts ----

asio::awaitable<http::Response> list_lockouts(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  boost::json::array events;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return problem(ApiError::db(conn.error().message()));
    auto rows = co_await conn->query(kListEvents);
    if (!rows) co_return problem(ApiError::db(rows.error().message()));
    for (const auto& row : *rows) {
      auto at = row.get<hv::TimePoint>(0);
      auto email = row.get<std::optional<std::string>>(1);
      auto ip = row.get<std::optional<std::string>>(2);
      auto kind = row.get<std::string>(3);
      if (!at || !email || !ip || !kind) co_return problem(ApiError::db("decode brute-force event"));
      object event;
      event["email"] = or_null(*email);
      event["ip"] = or_null(*ip);
      event["kind"] = std::move(*kind);
      event["occurred_at"] = time_json(*at);
      events.emplace_back(std::move(event));
    }
  }
  object answer;
  answer["events"] = std::move(events);
  co_return json(200, answer);
}

// ---- DELETE /lockouts/{key} ----

asio::awaitable<http::Response> clear_lockout(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {});
  if (!call) co_return std::move(call).error();
  const std::string key(req.param("key").value_or(""));
  if (auto refused = require_scope(call->caller, write_scope)) co_return std::move(*refused);
  // The login counts the e-mail's recent failures; forgetting them is what unlocks it.
  if (auto cleared = co_await ::auth::brute_force::clear_failed_logins(*state.lockout_pool, key); !cleared)
    co_return problem(ApiError::from_auth_error(std::move(cleared).error()));

  object details;
  details["key"] = key;
  audit::Entry entry{.actor_user_id = call->caller.user_id,
                     .action = "auth.lockout_cleared",
                     .target_kind = std::string("lockout"),
                     .target_id = key,
                     .details = boost::json::value(std::move(details)),
                     .correlation_id = std::nullopt};
  auto conn = co_await state.db->acquire();
  if (!conn) co_return problem(ApiError::db(conn.error().message()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return problem(ApiError::db(tx.error().message()));
  if (auto inserted = co_await tx->execute(kInsertUnlock, key); !inserted)
    co_return problem(ApiError::db(inserted.error().message()));
  if (auto done = co_await commit_audited(*tx, state, std::move(entry)); !done) co_return problem(std::move(done).error());
  co_return http::Response(204);
}

}  // namespace

void protect_listener_ports(std::uint16_t admin, std::uint16_t user) {
  listener_ports.store((std::uint32_t{admin} << 16) | user, std::memory_order_release);
}

hv::Result<hc::FirewallProto, ApiError> parse_proto(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "tcp") return hc::FirewallProto::Tcp;
  if (lower == "udp") return hc::FirewallProto::Udp;
  return std::unexpected(ApiError::input_validation("proto", "must be 'tcp' or 'udp'"));
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/firewall/blocks", bind(state, &list_blocks));
  r.post("/firewall/blocks", bind(state, &create_block));
  r.delete_("/firewall/blocks/{id}", bind(state, &delete_block));
  r.post("/firewall/ports", bind(state, &open_port));
  r.delete_("/firewall/ports/{port}/{proto}", bind(state, &close_port));
  r.get("/lockouts", bind(state, &list_lockouts));
  r.delete_("/lockouts/{key}", bind(state, &clear_lockout));
  return r;
}

}  // namespace halvenord::routes::admin::firewall
