/*
 * Turns a host or account id into the client that reaches its helper, and pings hosts through the
 * same lookup. The router reads the host's row from the database on the first call to a host,
 * builds a client from it and keeps it in a sharded map; later calls find it there. Concurrent
 * first calls may both build one, and the map decides which stays. New certificate fingerprints
 * enter through the same map, so they reach clients already built and those still to come. A ping
 * resolves its client first and then probes it, turning failures into texts.
 */
#include "helper_client/host_router.hpp"

#include "helper_client/detail/deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <shared_mutex>
#include <unordered_map>

namespace helper_client {

namespace asio = boost::asio;

// Internal errors carry only a text, the two not-found kinds only an id. The return after the
// switch covers a value outside the enumeration.
std::string HostRouterError::to_string() const {
  switch (kind) {
    case Kind::HostNotFound: return "host not found: " + boost::uuids::to_string(id);
    case Kind::AccountNotFound: return "account not found: " + boost::uuids::to_string(id);
    case Kind::Internal: return "internal: " + text;
  }
  return {};
}

namespace {

constexpr std::string_view select_host =
    "SELECT hostname, address, status, cert_fingerprint FROM hosts WHERE id = $1";
// The account's host and that host's row, in one statement.
constexpr std::string_view select_account =
    "SELECT a.host_id, h.id AS found_host, h.hostname, h.address, h.cert_fingerprint FROM hosting_accounts a "
    "LEFT JOIN hosts h ON h.id = a.host_id WHERE a.id = $1";
// Hosts in another status are left out of the ping round, although client_for_host still serves
// them.
constexpr std::string_view select_probed =
    "SELECT id FROM hosts WHERE status IN ('pending', 'reachable', 'unreachable')";

HostRouterError internal(std::string text) {
  HostRouterError e;
  e.kind = HostRouterError::Kind::Internal;
  e.text = std::move(text);
  return e;
}

// The remote clients by host id, in shards that lock independently.
class ClientMap {
 public:
  // The shared lock lets lookups in one shard run side by side. The returned pointer shares
  // ownership, so the client stays alive after the lock is gone.
  std::shared_ptr<RemoteHelperClient> find(const boost::uuids::uuid& id) const {
    const auto& s = shard(id);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(id);
    return it == s.map.end() ? nullptr : it->second;
  }
  // Keeps `c` as the host's client unless a concurrent first call put one already: that one
  // is kept and returned, so that every call to a host shares one pool and its limits.
  std::shared_ptr<RemoteHelperClient> put(const boost::uuids::uuid& id, std::shared_ptr<RemoteHelperClient> c) {
    auto& s = shard(id);
    // One exclusive lock covers the look-up and the insertion, so two callers cannot both insert.
    // A client found here needs no repin: pin() already gave it any newer fingerprint.
    std::unique_lock lock(s.mu);
    if (auto it = s.map.find(id); it != s.map.end()) return it->second;
    // An enrolment announced while the row was being read wins over what the row said.
    if (auto pinned = s.pins.find(id); pinned != s.pins.end()) c->repin(pinned->second);
    // Suppose a row was read with fingerprint A and pin() then stored B before this call: the new
    // client is switched to B above, before another caller can find it.
    s.map.emplace(id, c);
    return c;
  }
  // A host enrolled: its client, now or when it is built, pins the new certificate.
  void pin(const boost::uuids::uuid& id, std::string fingerprint) {
    // Both steps happen under the lock that put() takes. An enrolment therefore comes either
    // before the insertion, which then reads it from pins, or after it, when the client is found
    // here.
    auto& s = shard(id);
    std::unique_lock lock(s.mu);
    if (auto it = s.map.find(id); it != s.map.end()) it->second->repin(fingerprint);
    s.pins[id] = std::move(fingerprint);
  }

 private:
  using Hash = boost::hash<boost::uuids::uuid>;
  struct Shard {
    // Mutable, so that the const find() can lock it.
    mutable std::shared_mutex mu;
    std::unordered_map<boost::uuids::uuid, std::shared_ptr<RemoteHelperClient>, Hash> map;
    // The fingerprints of the enrolments made since start-up.
    std::unordered_map<boost::uuids::uuid, std::string, Hash> pins;
  };
  static constexpr std::size_t shards = 16;
  // The same id must give the same shard in both overloads. A hash of 35, for instance, gives 35 %
  // 16 = 3.
  const Shard& shard(const boost::uuids::uuid& id) const { return shards_[boost::hash<boost::uuids::uuid>{}(id) % shards]; }
  Shard& shard(const boost::uuids::uuid& id) { return shards_[boost::hash<boost::uuids::uuid>{}(id) % shards]; }
  std::array<Shard, shards> shards_;
};

// ping_all() calls shared_from_this(), so an instance must be owned by a shared_ptr, as
// HostRouter::create makes it.
class PgHostRouter final : public HostRouter, public std::enable_shared_from_this<PgHostRouter> {
 public:
  PgHostRouter(pg::Pool pool, std::shared_ptr<HelperClient> local, std::shared_ptr<TlsClientConfig> tls,
               RemoteClientOptions remote)
      : pool_(std::move(pool)), local_(std::move(local)), tls_(std::move(tls)), remote_(std::move(remote)) {}

  // No id means the local helper. A host already in the map is answered without the database, so
  // its client keeps the hostname and address it was built with; only the pinned fingerprint is
  // replaced later.
  asio::awaitable<ClientResult> client_for_host(std::optional<boost::uuids::uuid> host_id) override {
    if (!host_id) co_return local_;
    if (auto c = clients_.find(*host_id)) co_return std::shared_ptr<HelperClient>(std::move(c));

    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(internal("select host: " + conn.error().message()));
    auto row = co_await conn->query_opt(std::string(select_host), *host_id);
    if (!row) co_return std::unexpected(internal("select host: " + row.error().message()));
    // The outer result tells whether the query ran; the inner one is empty when no row matched.
    if (!*row) co_return std::unexpected(host_not_found(*host_id));
    co_return client_from_row(*host_id, **row);
  }

  // The left join keeps three cases apart: no row is an unknown account, a null host_id is an
  // account on the local helper, and a host_id with a null found_host points to a host that has no
  // row.
  asio::awaitable<ClientResult> host_for_account(boost::uuids::uuid account_id) override {
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(internal("select account: " + conn.error().message()));
    auto row = co_await conn->query_opt(std::string(select_account), account_id);
    if (!row) co_return std::unexpected(internal("select account: " + row.error().message()));
    if (!*row) {
      HostRouterError e;
      e.kind = HostRouterError::Kind::AccountNotFound;
      e.id = account_id;
      co_return std::unexpected(std::move(e));
    }
    auto host_id = (*row)->get<std::optional<boost::uuids::uuid>>("host_id");
    auto found = (*row)->get<std::optional<boost::uuids::uuid>>("found_host");
    // This catches columns that could not be read. A null is a successful read and is handled
    // below.
    if (!host_id || !found) {
      co_return std::unexpected(internal("select account: " + (!host_id ? host_id.error() : found.error()).message()));
    }
    if (!*host_id) co_return local_;
    if (auto c = clients_.find(**host_id)) co_return std::shared_ptr<HelperClient>(std::move(c));
    if (!*found) co_return std::unexpected(host_not_found(**host_id));
    co_return client_from_row(**host_id, **row);
  }

  void pin_certificate(boost::uuids::uuid host_id, std::string fingerprint) override {
    clients_.pin(host_id, std::move(fingerprint));
  }

  // A database failure gives an empty list, just as having no host to ping does; callers cannot
  // tell the two apart.
  asio::awaitable<std::vector<PingOutcome>> ping_all() override {
    std::vector<boost::uuids::uuid> ids;
    {
      // The block returns the database connection before the pings start, since each ping may need
      // one to look up its host.
      auto conn = co_await pool_.acquire();
      if (!conn) co_return std::vector<PingOutcome>{};
      auto rows = co_await conn->query(std::string(select_probed));
      if (!rows) co_return std::vector<PingOutcome>{};
      for (const auto& row : *rows) {
        auto id = row.get<boost::uuids::uuid>("id");
        if (!id) co_return std::vector<PingOutcome>{};
        ids.push_back(*id);
      }
    }
    if (ids.empty()) co_return std::vector<PingOutcome>{};
    // The group and its pings share one strand: a cancellation of the group reaches every ping
    // there, never while one of them runs on another thread. Cancelled, it reports nothing.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The maximal time point sets no limit on the group as a whole; each ping bounds its own
    // probe. The shared pointer keeps the router alive until the group ends.
    auto out = co_await detail::with_deadline(strand, ping_each(strand, shared_from_this(), std::move(ids)),
                                              std::chrono::steady_clock::time_point::max());
    if (!out) co_return std::vector<PingOutcome>{};
    co_return std::move(*out);
  }

 private:
  // The parameters are taken by value, so they live in the coroutine's frame across its
  // suspensions.
  static asio::awaitable<std::vector<PingOutcome>> ping_each(detail::Strand strand, std::shared_ptr<HostRouter> self,
                                                             std::vector<boost::uuids::uuid> ids) {
    using Op = decltype(asio::co_spawn(strand, ping_one(self, ids[0]), asio::deferred));
    std::vector<Op> ops;
    // Deferred operations do not start here; the parallel group launches them together.
    for (const auto& id : ids) ops.push_back(asio::co_spawn(strand, ping_one(self, id), asio::deferred));
    auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::vector<PingOutcome> out;
    out.reserve(ids.size());
    // Results are indexed by launch order, not by completion, so entry i belongs to ids[i]. An
    // exception from one ping becomes that host's failure and leaves the others' outcomes intact.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (errors[i]) out.emplace_back(ids[i], std::unexpected(std::string("ping: failed")));
      else out.push_back(std::move(outcomes[i]));
    }
    co_return out;
  }

  static HostRouterError host_not_found(const boost::uuids::uuid& host_id) {
    HostRouterError e;
    e.kind = HostRouterError::Kind::HostNotFound;
    e.id = host_id;
    return e;
  }

  // The client of a host from its row (hostname, address, cert_fingerprint), kept for the
  // next calls.
  ClientResult client_from_row(const boost::uuids::uuid& host_id, const pg::Row& row) {
    auto hostname = row.get<std::string>("hostname");
    auto address = row.get<std::string>("address");
    // A null fingerprint is valid: it yields a pin that accepts no helper until an enrolment
    // supplies one.
    auto fingerprint = row.get<std::optional<std::string>>("cert_fingerprint");
    if (!hostname || !address || !fingerprint) {
      const auto& e = !hostname ? hostname.error() : !address ? address.error() : fingerprint.error();
      return std::unexpected(internal("select host: " + e.message()));
    }
    // The status is not examined: a host in any status, retiring included, gets a client.
    auto pin = std::make_shared<CertPin>(boost::uuids::to_string(host_id), std::move(*fingerprint));
    auto manager = HelperConnectionManager::create(std::move(*address), std::move(*hostname), tls_, std::move(pin));
    if (!manager) return std::unexpected(internal("network helper: " + manager.error()));
    // put() may return a client that another call stored first; the one built here is then
    // dropped.
    return std::shared_ptr<HelperClient>(clients_.put(host_id, RemoteHelperClient::create(std::move(*manager), remote_)));
  }

  pg::Pool pool_;
  std::shared_ptr<HelperClient> local_;
  std::shared_ptr<TlsClientConfig> tls_;
  RemoteClientOptions remote_;
  ClientMap clients_;
};

}  // namespace

hv::Result<std::shared_ptr<HostRouter>, std::string> HostRouter::create(pg::Pool pool,
                                                                        std::shared_ptr<HelperClient> local,
                                                                        std::string_view ca_pem,
                                                                        std::string_view client_cert_pem,
                                                                        std::string_view client_key_pem,
                                                                        RemoteClientOptions remote) {
  // The configuration is built once and shared by the remote clients; bad certificates or a bad
  // key stop the router from being created at all.
  auto tls = build_client_config(ca_pem, client_cert_pem, client_key_pem);
  if (!tls) return std::unexpected("client config: " + tls.error());
  return std::make_shared<PgHostRouter>(std::move(pool), std::move(local), std::move(*tls), std::move(remote));
}

asio::awaitable<PingOutcome> ping_one(std::shared_ptr<HostRouter> router, boost::uuids::uuid host_id,
                                      std::chrono::steady_clock::duration timeout) {
  // Cancellation then shows up in the results of the awaited operations instead of being thrown at
  // the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto client = co_await router->client_for_host(host_id);
  if (!client) co_return PingOutcome{host_id, std::unexpected("router: " + client.error().to_string())};
  // The clock starts after the client is resolved, so a slow database lookup does not use up the
  // probe's time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto reply = co_await detail::with_deadline((*client)->probe(), deadline);
  // Three layers are checked in turn: no result before the deadline, a failed call, and a reply of
  // another kind than a pong.
  if (!reply) co_return PingOutcome{host_id, std::unexpected(std::string("ping: timeout"))};
  if (!*reply) co_return PingOutcome{host_id, std::unexpected(reply->error().text())};
  if (!(*reply)->is<resp::Pong>()) {
    co_return PingOutcome{host_id, std::unexpected("unexpected: " + (*reply)->fmt())};
  }
  co_return PingOutcome{host_id, hv::Result<void, std::string>{}};
}

}  // namespace helper_client
