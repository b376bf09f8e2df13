/*
 * Serves the administrator's firewall blocks, port openings and closings, and login lockouts. Each
 * handler passes `frame` first, then checks its input, and the handlers that change something
 * write an audit row before they act. Firewall changes then go to the local helper through
 * `ask_local`, whose result tells a change that surely did not happen from one that may have.
 * Blocks also live in a database row, so creating and lifting one must keep row and firewall in
 * step in the right order. Block targets are brought to a single spelling and compared with a
 * `PanelReach`, built once by `panel_reach`, so that an administrator cannot cut off the panel.
 */
#include "daemon/routes/admin/firewall.hpp"

#include "auth/lockout.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/client_addr.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "helper_client/refusal.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::routes::admin::firewall {

// `target` is free text until `block_target` has rewritten it, so nothing past that call should
// use the raw member. Without `expires_in_hours` the row is stored with no expiry.
struct CreateBlockBody {
  std::string target;
  std::optional<std::string> reason;
  std::optional<std::int64_t> expires_in_hours;
};
BOOST_DESCRIBE_STRUCT(CreateBlockBody, (), (target, reason, expires_in_hours))

struct OpenPortBody {
  // Zero doubles as the default and as an invalid port; `open_port` refuses it.
  std::uint16_t port = 0;
  std::string proto;
  // Absent and "any" mean the same, a port open to every source; other text must be an address or
  // network.
  std::optional<std::string> scope;
};
BOOST_DESCRIBE_STRUCT(OpenPortBody, (), (port, proto, scope))

namespace {

using boost::json::object;
using config::IpNetwork;
using ids::Uuid;

constexpr std::string_view log_target = "halvenord::routes::admin::firewall";
// The two listings ask for the read scope; the five routes that change something ask for the write
// scope.
constexpr std::string_view read_scope = "admin.read";
constexpr std::string_view write_scope = "admin.write";

constexpr std::string_view kListBlocks =
    "SELECT id, target, reason, created_by_user_id, expires_at, created_at FROM firewall_blocks ORDER BY created_at DESC";
// The parameters follow the argument order of the `execute` call in `create_block`. `created_at`
// is not among the columns, so the table has to fill it in.
constexpr std::string_view kInsertBlock =
    "INSERT INTO firewall_blocks (id, target, reason, created_by_user_id, expires_at) VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kBlockTarget = "SELECT target FROM firewall_blocks WHERE id = $1";
constexpr std::string_view kDeleteBlock = "DELETE FROM firewall_blocks WHERE id = $1";
// Two limits apply together: events older than 24 hours are dropped, and of the rest only the
// newest 200 are returned.
constexpr std::string_view kListEvents =
    "SELECT occurred_at, email, ip, kind FROM brute_force_events WHERE occurred_at > NOW() - INTERVAL '24 hours' "
    "ORDER BY occurred_at DESC LIMIT 200";
// A row of kListBlocks.
struct BlockRow {
  Uuid id{};
  std::string target;
  std::optional<std::string> reason;
  std::optional<Uuid> created_by_user_id;
  std::optional<hv::TimePoint> expires_at;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(BlockRow, (), (id, target, reason, created_by_user_id, expires_at, created_at))

// A row of kListEvents.
struct EventRow {
  hv::TimePoint occurred_at{};
  std::optional<std::string> email;
  // Must stay optional: `clear_lockout` itself inserts "unlock" events whose ip is NULL.
  std::optional<std::string> ip;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(EventRow, (), (occurred_at, email, ip, kind))

constexpr std::string_view kInsertUnlock =
    "INSERT INTO brute_force_events (occurred_at, email, ip, kind) VALUES (NOW(), $1, NULL, 'unlock')";

// Counted in bytes, not characters, so a reason in a multi-byte script reaches the limit with
// fewer letters.
constexpr std::size_t kMaxReason = 256;

http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// A time as the lists write it: RFC 3339, or "" for a year outside 0 to 9999.
boost::json::value time_json(const std::optional<hv::TimePoint>& t) {
  // An absent time, such as a block without expiry, becomes JSON null and so stays distinct from
  // the empty string of a time that cannot be written.
  if (!t) return nullptr;
  return boost::json::value(rfc3339(*t).value_or(std::string()));
}

// A source address or network in its canonical form, refused on `field`.
hv::Result<std::string, http::Response> network(std::string_view field, std::string_view text) {
  auto canonical = validate::cidr(text);
  if (!canonical) return std::unexpected(refuse(std::string(field), canonical.error().message));
  return std::move(*canonical);
}

// ---- block targets ----

// The state's panel reach; without one, the loopback proxies only.
const PanelReach& reach_of(const AppState& state) {
  // Static because the function returns a reference; a local object would be gone by the time the
  // caller reads it.
  static const PanelReach loopback_only{};
  return state.panel_reach ? *state.panel_reach : loopback_only;
}

// The first 96 bits of an IPv4-mapped address: ten zero bytes, then ff ff. The four bytes after
// them are the IPv4 address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv4-mapped IPv6 network (::ffff:a.b.c.d/96 and narrower) as the IPv4 network it is.
IpNetwork unmapped(IpNetwork net) {
  if (!net.v6 || net.prefix < 96 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), net.bytes.begin()))
    return net;
  // `v6` is left at its default, which has to mean IPv4; `single` depends on the same.
  IpNetwork v4;
  std::copy(net.bytes.begin() + 12, net.bytes.end(), v4.bytes.begin());
  v4.prefix = static_cast<std::uint8_t>(net.prefix - 96);
  return v4;
}

// One address as the network of that address alone.
IpNetwork single(const asio::ip::address& a) {
  IpNetwork net;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), net.bytes.begin());
    net.prefix = 32;
    return net;
  }
  const auto b = a.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), net.bytes.begin());
  net.v6 = true;
  net.prefix = 128;
  return unmapped(net);
}

// Whether two networks share an address: one lies within the other.
bool overlap(const IpNetwork& a, const IpNetwork& b) {
  // Networks of different families never match here, so callers must pass mapped ones through
  // `unmapped` first or a real overlap would be missed.
  if (a.v6 != b.v6) return false;
  // Only the bits of the shorter prefix count: the wider network holds the narrower one exactly
  // when those agree. A prefix of 0 skips the loop and overlaps everything in its family.
  unsigned bits = std::min(a.prefix, b.prefix);
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xffu : (0xff00u >> bits) & 0xffu);
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// A listener's addresses: its own, or every interface address of the host for the
// unspecified address (it answers on all of them).
void add_listener(std::vector<IpNetwork>& out, const config::SocketAddr& listener) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(listener.ip, ec);
  // A listener that is not a literal IP address adds no entry, and neither does a failed interface
  // query below.
  if (ec) return;
  if (!address.is_unspecified()) {
    out.push_back(single(address));
    return;
  }
  // `getifaddrs` allocates the list, and `freeifaddrs` at the end releases it. Interfaces of both
  // families are taken, whichever unspecified address the listener has.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null `ifa_addr`, which must be skipped before its
    // family is read.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b{};
      // `sin_addr` is already in network byte order, the order `bytes_type` expects, so the bytes
      // are copied without swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
      out.push_back(single(asio::ip::address_v4(b)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, b.size());
      out.push_back(single(asio::ip::address_v6(b)));
    }
  }
  freeifaddrs(list);
}

// A block target: an address or network in its one written form (host bits cleared, IPv6 as
// RFC 5952 writes it, an IPv4-mapped network as IPv4, a single address without its prefix),
// refused on "target".
struct Target {
  // The parsed form serves the overlap checks; `text` is what the row, the audit entry and the
  // helper receive. Both describe the same network.
  IpNetwork net;
  std::string text;
};

hv::Result<Target, http::Response> block_target(std::string_view text) {
  auto canonical = validate::cidr(text);
  if (!canonical) return std::unexpected(refuse("target", canonical.error().message));
  auto parsed = IpNetwork::parse(*canonical);
  if (!parsed) return std::unexpected(refuse("target", "must be a valid IPv4/IPv6 address or CIDR"));
  Target out{unmapped(*parsed), {}};
  auto written = validate::cidr(out.net.to_string());  // the spelling every other form gets
  if (!written) return std::unexpected(refuse("target", written.error().message));
  out.text = std::move(*written);
  // Only a full-length prefix is cut off. The canonical text must contain a '/' here, since
  // `erase` throws when `rfind` finds none.
  if (out.net.prefix == (out.net.v6 ? 128 : 32)) out.text.erase(out.text.rfind('/'));
  return out;
}

// Why blocking `target` would shut the panel out, or nullopt: a network wider than any abuse
// block needs, or one that holds loopback (the front's way to the daemon), a trusted proxy,
// a listener's address or the address the request itself comes from.
std::optional<std::string> shuts_panel_out(const IpNetwork& target, const PanelReach& p, const http::Request& req) {
  // A smaller prefix is a wider network, so an IPv4 /7 is refused and a /8 goes on to the overlap
  // checks.
  if (target.prefix < (target.v6 ? 16 : 8)) return "must be no wider than /8 (IPv4) or /16 (IPv6)";
  // Parsed once, on the first call; the dereferences rely on both literals being valid networks.
  static const std::array<IpNetwork, 2> loopback{*IpNetwork::parse("127.0.0.0/8"), *IpNetwork::parse("::1/128")};
  for (const auto& net : loopback) {
    if (overlap(target, net)) return "must not overlap loopback";
  }
  // Trusted networks are kept as they were handed in, so they are unmapped here for the comparison
  // while the message shows the given spelling. Listener addresses need no such step, as
  // `add_listener` builds them through `single`.
  for (const auto& net : p.trusted) {
    if (overlap(target, unmapped(net))) return fmt::format("must not overlap the trusted proxies' {}", net.to_string());
  }
  for (const auto& net : p.listeners) {
    if (overlap(target, net)) return fmt::format("must not hold the panel's listener address {}", net.to_string());
  }
  // The client address and the connection's peer can differ when a proxy stands between, and
  // blocking either would cut off this administrator, so both are checked when present.
  std::vector<asio::ip::address> own;
  if (const auto* client = req.extensions().get<ClientAddr>()) own.push_back(client->ip);
  if (req.peer()) own.push_back(req.peer()->address);
  for (const auto& address : own) {
    if (overlap(target, single(address)))
      return fmt::format("must not hold your own address {}", client_addr::normalize(address).to_string());
  }
  return std::nullopt;
}

// now + hours, within the years 0 to 9999 (so the list can write it); nullopt beyond.
std::optional<hv::TimePoint> expiry_after(hv::TimePoint now, std::int64_t hours) {
  using std::chrono::microseconds;
  // One hour in microseconds. The arithmetic below takes the clock's `count()` to be in
  // microseconds too.
  constexpr std::int64_t us_per_hour = std::int64_t{3'600'000'000};
  // Years 0 and 9999 lie about 62.2e9 s before and 253.4e9 s after the epoch.
  constexpr std::int64_t first_us = std::int64_t{-62'167'219'200} * 1'000'000;
  constexpr std::int64_t last_us = std::int64_t{253'402'300'799} * 1'000'000 + 999'999;
  const std::int64_t base = now.time_since_epoch().count();
  // Checked before the multiplication, which a huge count would overflow. The whole span holds
  // 87,658,199 full hours, about 3.2e17 microseconds, far below the 64-bit limit of about 9.2e18.
  // Negative counts are bounded the same way.
  if (hours > (last_us - first_us) / us_per_hour || hours < -(last_us - first_us) / us_per_hour) return std::nullopt;
  const std::int64_t at = base + hours * us_per_hour;  // both terms are far from overflowing here
  if (at < first_us || at > last_us) return std::nullopt;
  return hv::TimePoint(microseconds(at));
}

// A change the local helper did not confirm, and whether it may have made it all the same: only
// a helper that was never asked, or that answered with an error, has surely not.
struct NotConfirmed {
  ApiError error;
  // Starts as true so that doubt counts as "may have acted"; only a path that knows better sets it
  // otherwise.
  bool may_have_acted = true;
};

// Sends `request` to the local helper; the reply must be of kind R. `failed` ("helper <verb>:
// {}") takes the error of a failed call, "unexpected helper response: {}" a reply of another kind.
template <class R>
asio::awaitable<hv::Result<void, NotConfirmed>> ask_local(const AppState& state, hc::Request request,
                                                          std::string_view failed) {
  // The firewall is always the daemon's own host's.
  auto helper = co_await host_helper(state, std::nullopt);
  // No helper was obtained, so no request was sent and the change surely did not happen.
  if (!helper) co_return std::unexpected(NotConfirmed{std::move(helper).error(), false});
  auto reply = co_await (*helper)->call(std::move(request));
  if (!reply) {
    // `failed` arrives as a variable, so `fmt::runtime` is needed and the compiler cannot check
    // it: each caller's text must suit exactly one argument, the error. Whether the helper may
    // have run comes from the client's own error.
    co_return std::unexpected(
        NotConfirmed{ApiError::internal(fmt::format(fmt::runtime(failed), reply.error())), reply.error().may_have_run()});
  }
  // An answer of the wrong kind proves nothing about the firewall, so `may_have_acted` keeps its
  // default of true.
  if (!reply->is<R>())
    co_return std::unexpected(NotConfirmed{ApiError::internal("unexpected helper response: " + reply->fmt())});
  co_return hv::Result<void, NotConfirmed>{};
}

// A path port: a decimal number from 0 to 65535 (a leading '+' allowed), refused by the path reader.
Taken<std::uint16_t> path_port(const http::Request& req) {
  const std::string_view text = req.param("port").value_or("");
  // `from_chars` takes no '+', so one is removed by hand; "+80" gives 80 and "++80" is refused.
  // "65536" fails as out of range, "80x" because `end` stops early, and a missing parameter
  // because it is empty. "0" passes and is left to `close_port`.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(http::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u16`", text)));
  return value;
}

// ---- GET /firewall/blocks ----

asio::awaitable<http::Response> list_blocks(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  boost::json::array items;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto rows = co_await conn->query(kListBlocks);
    if (!rows) co_return db_problem(rows.error());
    auto blocks = pg::all_as<BlockRow>(*rows);
    // One row that cannot be decoded fails the whole listing instead of being left out of it.
    if (!blocks) co_return problem(ApiError::db("decode firewall block"));
    items.reserve(blocks->size());
    for (auto& row : *blocks) {
      object block;
      block["created_at"] = time_json(row.created_at);
      block["created_by_user_id"] =
          row.created_by_user_id ? boost::json::value(ids::to_string(*row.created_by_user_id)) : nullptr;
      block["expires_at"] = time_json(row.expires_at);
      block["id"] = ids::to_string(row.id);
      block["reason"] = or_null(row.reason);
      block["target"] = std::move(row.target);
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
  auto parsed = block_target(b.target);
  if (!parsed) co_return std::move(parsed).error();
  // Runs on the canonical network before anything is written, so a refused target leaves no row,
  // no audit entry and no helper call.
  if (auto out = shuts_panel_out(parsed->net, reach_of(state), req)) co_return refuse("target", std::move(*out));
  // Points into `parsed`, which must therefore stay alive and unmoved until the handler ends.
  const std::string* target = &parsed->text;
  if (b.reason) {
    if (auto line = validate::single_line("reason", *b.reason); !line)
      co_return refuse(line.error().field, line.error().message);
    if (b.reason->size() > kMaxReason) co_return refuse("reason", fmt::format("must be at most {} bytes", kMaxReason));
  }
  std::optional<hv::TimePoint> expires_at;
  if (b.expires_in_hours) {
    // Without hours `expires_at` stays empty and the row gets NULL; a time that cannot be
    // represented is refused instead of being shortened.
    expires_at = expiry_after(state.clock->now(), *b.expires_in_hours);
    if (!expires_at) co_return refuse("expires_in_hours", "expiry must fall within the years 0 to 9999");
  }

  object details;
  details["reason"] = or_null(b.reason);
  details["target"] = *target;
  auto entry = audit_entry(call->caller.user_id, "firewall.block_requested", "firewall", *target, std::move(details));
  // The row and its audit row first: a block the helper holds is always listed and can be lifted.
  const Uuid id = random_uuid();
  {
    // The braces end the transaction and give up the connection before the helper is asked, so
    // neither is held during that wait.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem(tx.error());
    auto inserted = co_await tx->execute(kInsertBlock, id, *target, b.reason, call->caller.user_id, expires_at);
    if (!inserted && inserted.error().is_unique_violation())
      co_return problem(ApiError::conflict(fmt::format("{} is blocked already", *target)));
    if (!inserted) co_return db_problem(inserted.error());
    if (auto done = co_await commit_audited(*tx, state, std::move(entry)); !done)
      co_return problem(std::move(done).error());
  }
  // The helper is sent the target and reason but not the expiry, which this handler puts only in
  // the row.
  hc::Request request = hc::req::FirewallIpBlock{*target, b.reason};
  auto blocked = co_await ask_local<hc::resp::FirewallIpBlocked>(state, std::move(request),
                                                               "helper firewall_ip_block: {}");
  if (!blocked) {
    const std::string block = ids::to_string(id);
    if (blocked.error().may_have_acted) {
      // A lost reply is no refusal: the firewall may hold the block, so it stays listed and
      // can be lifted (the lift makes the firewall agree either way).
      hv::log::warn(log_target, "block row kept: the helper may hold the block",
                    {{"block_id", block.c_str()}, {"error", blocked.error().error.to_string().c_str()}});
      co_return problem(std::move(blocked).error().error);
    }
    // The helper surely did not act, so the committed row is taken back with a separate delete;
    // the audit row of the request remains. If that delete fails too, it is only logged, and the
    // caller still gets the helper's error, the cause of the failure.
    std::string error;
    if (auto conn = co_await state.db->acquire(); !conn) {
      error = conn.error().message();
    } else if (auto removed = co_await conn->execute(kDeleteBlock, id); !removed) {
      error = removed.error().message();
    }
    if (!error.empty()) {
      hv::log::warn(log_target, "block row kept after a failed helper call",
                    {{"block_id", block.c_str()}, {"error", error.c_str()}});
    }
    co_return problem(std::move(blocked).error().error);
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
    // The stored target is read first because the helper lifts by target, not by id. An unknown id
    // ends in not-found with no audit row written.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto row = co_await conn->query_opt(kBlockTarget, call->id);
    if (!row) co_return db_problem(row.error());
    if (!*row) co_return problem(ApiError::not_found());
    auto text = (*row)->get<std::string>(0);
    if (!text) co_return db_problem(text.error());
    target = std::move(*text);
  }
  object details;
  details["target"] = target;
  auto entry = audit_entry(call->caller.user_id, "firewall.unblock_requested", "firewall", target, std::move(details));
  // Audited before the helper is asked: if the audit row cannot be written, the block is not
  // lifted.
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  hc::Request request = hc::req::FirewallIpUnblock{target};
  auto lifted = co_await ask_local<hc::resp::FirewallIpUnblocked>(state, std::move(request),
                                                               "helper firewall_ip_unblock: {}");
  // Unconfirmed, the block may still hold: the row stays, so the lift can be sent again.
  if (!lifted) co_return problem(std::move(lifted).error().error);
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // Deleted only after the helper has confirmed. If this step fails, the row is still listed and
  // the same request can be repeated, which sends the lift again.
  if (auto deleted = co_await conn->execute(kDeleteBlock, call->id); !deleted) co_return db_problem(deleted.error());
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
  // Only the exact lower-case "any" skips the address check; "ANY" is treated as a network and has
  // to pass `network`.
  if (b.scope && *b.scope != "any") {
    auto source = network("scope", *b.scope);
    if (!source) co_return std::move(source).error();
    scope = std::move(*source);
  }

  object details;
  details["port"] = b.port;
  // The audit row keeps the protocol as the caller typed it, while the helper gets the parsed
  // value.
  details["proto"] = b.proto;
  details["scope"] = scope;
  auto entry = audit_entry(call->caller.user_id, "firewall.port_opened_requested", "firewall", std::to_string(b.port), std::move(details));
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  hc::Request request = hc::req::FirewallOpenPort{b.port, *proto, hc::FirewallScope{scope}};
  auto opened = co_await ask_local<hc::resp::FirewallPortOpened>(state, std::move(request),
                                                               "helper firewall_open_port: {}");
  // The 202 is sent only after the helper has confirmed the opening. No row records the port, so
  // the audit entry is the only trace this handler writes to the database.
  if (!opened) co_return problem(std::move(opened).error().error);
  co_return http::Response(202);
}

// ---- DELETE /firewall/ports/{port}/{proto} ----

asio::awaitable<http::Response> close_port(const AppState& state, http::Request req) {
  // `frame` gets no scope here because the port is parsed before the scope is checked: a malformed
  // port answers 400 even to a caller without the write scope. Moving `require_scope` up would
  // change which error such a caller sees.
  auto call = co_await frame(req, state, {});
  if (!call) co_return std::move(call).error();
  auto port = path_port(req);
  if (!port) co_return std::move(port).error();
  const std::string proto_text(req.param("proto").value_or(""));
  if (auto refused = require_scope(call->caller, write_scope)) co_return std::move(*refused);

  // Must come before the audit row and the helper call, so that a protected port is refused
  // without a trace of a requested closing.
  if (state.protected_ports.holds(*port)) {
    co_return problem(ApiError::forbidden(fmt::format(
        "port {} is protected (ssh, http, https, panel admin, panel user) — closing it would lock the admin out", *port)));
  }
  if (*port == 0) co_return refuse("port", "must be 1..=65535");
  auto proto = parse_proto(proto_text);
  if (!proto) co_return problem(std::move(proto).error());

  object details;
  details["port"] = *port;
  details["proto"] = proto_text;
  auto entry = audit_entry(call->caller.user_id, "firewall.port_closed_requested", "firewall", std::to_string(*port), std::move(details));
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  hc::Request request = hc::req::FirewallClosePort{*port, *proto};
  auto closed = co_await ask_local<hc::resp::FirewallPortClosed>(state, std::move(request),
                                                               "helper firewall_close_port: {}");
  if (!closed) co_return problem(std::move(closed).error().error);
  co_return http::Response(202);
}

// ---- GET /lockouts ----

asio::awaitable<http::Response> list_lockouts(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  boost::json::array events;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto rows = co_await conn->query(kListEvents);
    if (!rows) co_return db_problem(rows.error());
    auto read = pg::all_as<EventRow>(*rows);
    // As with the blocks, a single undecodable event fails the whole answer.
    if (!read) co_return problem(ApiError::db("decode brute-force event"));
    for (auto& row : *read) {
      object event;
      event["email"] = or_null(row.email);
      event["ip"] = or_null(row.ip);
      event["kind"] = std::move(row.kind);
      event["occurred_at"] = time_json(row.occurred_at);
      events.emplace_back(std::move(event));
    }
  }
  object answer;
  answer["events"] = std::move(events);
  co_return json(200, answer);
}

// ---- DELETE /lockouts/{key} ----

asio::awaitable<http::Response> clear_lockout(const AppState& state, http::Request req) {
  // The scope is checked separately below, after the key has been read from the path.
  auto call = co_await frame(req, state, {});
  if (!call) co_return std::move(call).error();
  const std::string key(req.param("key").value_or(""));
  if (auto refused = require_scope(call->caller, write_scope)) co_return std::move(*refused);

  object details;
  details["key"] = key;
  auto entry = audit_entry(call->caller.user_id, "auth.lockout_cleared", "lockout", key, std::move(details));
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem(tx.error());
    // The key goes into the event's email column, so the unlock shows up in `list_lockouts` beside
    // the failures of that address. It is committed together with the audit entry.
    if (auto inserted = co_await tx->execute(kInsertUnlock, key); !inserted) co_return db_problem(inserted.error());
    if (auto done = co_await commit_audited(*tx, state, std::move(entry)); !done)
      co_return problem(std::move(done).error());
  }
  // The login counts the e-mail's recent failures; forgetting them is what unlocks it. Only
  // once the unlock and its audit row are in: a clear that fails leaves the lock as it was
  // (recorded), and clearing again ends it.
  if (auto cleared = co_await ::auth::brute_force::clear_failed_logins(*state.lockout_pool, key); !cleared)
    co_return problem(ApiError::from_auth_error(std::move(cleared).error()));
  co_return http::Response(204);
}

}  // namespace

// The interface addresses behind an unspecified listener are read during this call and then fixed,
// as the result is const and shared. An address the host gains later is known only after another
// call.
std::shared_ptr<const PanelReach> panel_reach(const config::SocketAddr& admin, const config::SocketAddr& user,
                                              std::vector<config::IpNetwork> trusted_proxies) {
  PanelReach p;
  p.trusted = std::move(trusted_proxies);
  add_listener(p.listeners, admin);
  add_listener(p.listeners, user);
  return std::make_shared<const PanelReach>(std::move(p));
}
// Lower-cases ASCII letters by hand, so the result does not depend on the locale: "TCP" and "Tcp"
// are accepted, while "tcp " with a trailing space is refused.
hv::Result<hc::FirewallProto, ApiError> parse_proto(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "tcp") return hc::FirewallProto::Tcp;
  if (lower == "udp") return hc::FirewallProto::Udp;
  return std::unexpected(ApiError::input_validation("proto", "must be 'tcp' or 'udp'"));
}

// The names in braces are a contract with the handlers: `delete_block` names "id" in its `frame`
// options, and the others read "port", "proto" and "key" with `req.param`. Renaming one here
// without its handler would leave that value empty.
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
