/*
 * Gives a MariaDB user access from one more remote client host and takes it away again when the
 * job fails. `run` checks the host, derives the password hash, then works through the server and
 * the host row, journalling a step after each piece of work. A resumed run finds those steps and
 * skips them; `rollback` gets one step at a time and reverses it from the data the step carries.
 * Undoing must go newest first, because the check on the opening looks at host rows and this job's
 * own row has to be gone by then. Both depend on the keys that `serialisation_key` names.
 */
#include "daemon/jobs/kinds/db_host_add.hpp"

#include "common/log.hpp"
#include "daemon/databases/firewall.hpp"
#include "daemon/databases/hosts.hpp"
#include "daemon/databases/passwords.hpp"
#include "daemon/databases/privileges.hpp"
#include "daemon/secretbox.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

// The one instantiation of the handler; the header declares it `extern`, so other units that
// include it link against this one.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::db_host_add::Kind>;

namespace halvenord::jobs::kinds::db_host_add {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::db_host_add";

constexpr std::string_view password_sql = "SELECT encrypted_password FROM mariadb_db_users WHERE id = $1";
// A row already there for the same user and host is kept and the insert still succeeds. The id
// made for this job then names no row, so a rollback by that id deletes nothing and leaves the
// older row alone.
constexpr std::string_view insert_sql = "INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ($1, $2, $3, $4) ON CONFLICT (user_id, host) DO NOTHING";
constexpr std::string_view delete_sql = "DELETE FROM mariadb_db_user_hosts WHERE id = $1";
// The database's name comes from its own row, not from the grant; the order by name makes a
// repeated run replay in the same sequence.
constexpr std::string_view grants_sql = "SELECT d.db_name, g.privileges FROM mariadb_db_grants g JOIN mariadb_dbs d ON d.id = g.db_id WHERE g.user_id = $1 ORDER BY d.db_name";

// The user's grants as the rows hold them now.
asio::awaitable<hv::Result<std::vector<GrantSpec>, JobError>> current_grants(pg::Pool pool, const Payload& p) {
  const auto failed = [](const pg::Error& e) {
    return db("read mariadb_db_grants: {}", e);
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto rows = co_await conn->query(grants_sql, p.user_id.value);
  if (!rows) co_return failed(rows.error());
  std::vector<GrantSpec> grants;
  for (const auto& row : *rows) {
    auto name = row.get<std::string>(0);
    auto keywords = row.get<std::vector<std::string>>(1);
    if (!name) co_return failed(name.error());
    if (!keywords) co_return failed(keywords.error());
    // Keywords that are not known are left out here, so the list can come back empty; `run` skips
    // such a grant.
    grants.push_back(GrantSpec{std::move(*name), databases::read_stored_privileges(*keywords)});
  }
  co_return grants;
}

Uuid new_id() {
  // One generator per thread: it is set up on the thread's first call and needs no lock
  // afterwards.
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// The user's native password hash, from its sealed password.
asio::awaitable<hv::Result<std::string, JobError>> password_hash(AppState state, const Payload& p) {
  // Declared outside the block so that the connection goes back to the pool before the password is
  // opened and hashed.
  std::vector<std::uint8_t> sealed;
  {
    const auto failed = [](const pg::Error& e) {
      return db("load db user encrypted_password: {}", e);
    };
    auto conn = co_await state.db->acquire();
    if (!conn) co_return failed(conn.error());
    auto row = co_await conn->query_opt(password_sql, p.user_id.value);
    if (!row) co_return failed(row.error());
    // Two levels of result: the outer one is a failed query, the inner one a query that found no
    // row. A missing user is reported as a validation error on `user_id`, not as a database error.
    if (!*row) {
      co_return std::unexpected(
          JobError::validation("user_id", fmt::format("no mariadb_db_users row for {}", ids::to_string(p.user_id.value))));
    }
    auto bytes = (*row)->get<pg::Bytes>(0);
    if (!bytes) co_return failed(bytes.error());
    sealed.assign(bytes->begin(), bytes->end());
  }
  if (!state.master_key) co_return std::unexpected(JobError::internal("open db password: no master key"));
  auto opened = secretbox::open(*state.master_key, sealed);
  if (!opened) co_return std::unexpected(JobError::internal("open db password: " + opened.error().to_string()));
  // The view points into `opened`, which lives until the hash has been computed; the plain
  // password does not leave this function.
  co_return databases::native_password_hash(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

}  // namespace

// Each stage has the same shape: skip if its step is in `steps`, do the work, append the step,
// write the journal. The step follows the work, so a call that failed leaves no step and rollback
// does not undo what this job did not do. HV_CO_TRY ends the run at the first error.
asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // From here on the validated form in `*host` is used, not `payload.host`, so the account, the
  // opening, the row and the journal all carry the same text.
  auto host = databases::validate_remote_host(payload.host);
  if (!host) co_return std::unexpected(JobError::validation("host", std::move(host).error()));
  if (*host == databases::default_host) {
    co_return std::unexpected(JobError::validation("host", "localhost is the implicit default host, not a remote host"));
  }
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // Done before any change to the server: a missing user row, a missing master key or a password
  // that does not open ends the run with nothing new to undo.
  const auto hash = HV_CO_TRY(co_await password_hash(state, payload));
  auto helper = HV_CO_TRY(co_await helper_for_account(state, payload.account_id.value));

  if (!has_step<UserCreated>(steps)) {
    hc::Request create = hc::req::MariadbCreateUser{payload.db_username, *host, hash};
    HV_CO_TRY(co_await call(helper, std::move(create), hc::ResponseKind::MariadbUserCreated,
                            "unexpected response to MariadbCreateUser: {}"));
    // The step carries account, host and user name because `rollback` sees only the step, not the
    // payload.
    steps.push_back(UserCreated{payload.account_id, *host, payload.db_username});
    HV_CO_TRY(co_await journal(steps));
  }
  if (!has_step<PasswordSet>(steps)) {
    hc::Request set = hc::req::MariadbSetPassword{payload.db_username, *host, hash};
    HV_CO_TRY(co_await call(helper, std::move(set), hc::ResponseKind::MariadbPasswordSet,
                            "unexpected response to MariadbSetPassword: {}"));
    steps.push_back(PasswordSet{});
    HV_CO_TRY(co_await journal(steps));
  }
  // The grants as they are now (the job holds the user's key, so no grant job of the user runs
  // meanwhile, and the account's shared, so no database is deleted); the payload's are what
  // the user held when the host was asked for.
  const auto grants = HV_CO_TRY(co_await current_grants(*state.db, payload));
  // Progress is kept per database. With grants on "blog" and "shop" and a journalled GrantReplayed
  // for "blog", a resumed run sends only the one for "shop".
  for (const auto& grant : grants) {
    // A grant whose stored keywords were all unknown has nothing to replay.
    if (has_step<GrantReplayed>(steps, [&](const GrantReplayed& s) { return s.db_name == grant.db_name; }) ||
        grant.privileges.empty())
      continue;
    hc::Request replay = hc::req::MariadbGrant{payload.db_username, *host, grant.db_name, grant.privileges};
    HV_CO_TRY(co_await call(helper, std::move(replay), hc::ResponseKind::MariadbGranted,
                            "unexpected response to MariadbGrant (replay): {}"));
    steps.push_back(GrantReplayed{grant.db_name});
    HV_CO_TRY(co_await journal(steps));
  }
  // The opening and the row that needs it together, under the opening's key: a removal of
  // another user's row with the same host never closes it in between.
  if (!has_step<FirewallOpened>(steps)) {
    // The validated host is the only source in the list, so the port is opened for that host
    // alone.
    hc::Request open = hc::req::FirewallOpenPort{databases::mariadb_port, hc::FirewallProto::Tcp, {*host}};
    HV_CO_TRY(co_await call(helper, std::move(open), hc::ResponseKind::FirewallPortOpened,
                            "unexpected response to FirewallOpenPort: {}"));
    steps.push_back(FirewallOpened{payload.account_id, *host});
    HV_CO_TRY(co_await journal(steps));
  }
  if (!has_step<HostRowInserted>(steps)) {
    // The id is made here rather than by the database, so the journal can name the row and
    // rollback can delete exactly that one.
    const Uuid id = new_id();
    {
      const auto failed = [](const pg::Error& e) {
        return db("insert mariadb_db_user_hosts: {}", e);
      };
      auto conn = co_await state.db->acquire();
      if (!conn) co_return failed(conn.error());
      auto inserted = co_await conn->execute(insert_sql, id, payload.account_id.value, payload.user_id.value, *host);
      if (!inserted) co_return failed(inserted.error());
    }
    steps.push_back(HostRowInserted{id});
    HV_CO_TRY(co_await journal(steps));
  }
  co_return JobResult{};
}

// `step` is held by value in the coroutine's frame, so the pointers taken into it below stay valid
// across each co_await. Every branch ends in an empty success, which lets the undoing go on to the
// older steps.
asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (const auto* s = std::get_if<HostRowInserted>(&step)) {
    std::optional<std::string> error;
    if (!state.db) {
      error = "no database pool";
    } else {
      auto conn = co_await state.db->acquire();
      if (!conn) {
        error = conn.error().message();
      } else if (auto gone = co_await conn->execute(delete_sql, s->host_row_id); !gone) {
        error = gone.error().message();
      }
    }
    if (error) hv::log::warn(log_target, "rollback DbHostAdd HostRowInserted", {{"error", error->c_str()}});
    co_return JobResult{};
  }
  if (const auto* s = std::get_if<FirewallOpened>(&step)) {
    // The opening serves every host row of the server that names the host: one that still
    // does (another user's, or a row this job found in place) keeps it. The job holds the
    // opening's key.
    if (state.db) {
      // Both the answer and the error outlive the inner block, so the connection is given back
      // before the helper is called.
      std::optional<std::string> error;
      bool needed = false;
      {
        auto conn = co_await state.db->acquire();
        if (!conn) {
          error = conn.error().message();
        } else {
          // The nil id stands where the removal job passes the row to leave out: no row is left
          // out here, since this job's own has already been deleted.
          auto row = co_await conn->query_one(databases::opening_needed_sql, s->host, s->account_id.value,
                                              boost::uuids::nil_uuid());
          // A failed query is folded into the same result type as a failed column read, so one
          // test below covers both.
          auto got = row ? row->get<bool>(0) : hv::Result<bool, pg::Error>(std::unexpected(row.error()));
          if (got) needed = *got;
          else error = got.error().message();
        }
      }
      // Without an answer the opening stays: closing it could cut off another user who still
      // connects from this host.
      if (error) {
        hv::log::warn(log_target, "rollback DbHostAdd FirewallOpened: opening users lookup failed",
                      {{"error", error->c_str()}, {"host", s->host.c_str()}});
        co_return JobResult{};
      }
      if (needed) co_return JobResult{};
    }
    const hv::log::Field host{"host", s->host.c_str()};
    // The texts are for the three ways the undo can fail, in this order: no helper for the
    // account's server, a failed call, an answer of the wrong kind.
    const UndoWarnings warnings{log_target,
                                {"rollback DbHostAdd FirewallOpened: host router resolve failed", host},
                                {"rollback DbHostAdd FirewallOpened close failed", host},
                                {"rollback DbHostAdd FirewallOpened: unexpected response", host}};
    co_await undo_on_host_or_warn(state, s->account_id, std::nullopt,
                                  hc::req::FirewallCloseScopedPort{databases::mariadb_port, hc::FirewallProto::Tcp, {s->host}},
                                  hc::ResponseKind::FirewallPortClosed, warnings);
    co_return JobResult{};
  }
  if (const auto* s = std::get_if<UserCreated>(&step)) {
    const hv::log::Field host{"host", s->host.c_str()};
    const UndoWarnings warnings{log_target,
                                {"rollback DbHostAdd UserCreated: host router resolve failed", host},
                                {"rollback DbHostAdd UserCreated MariadbDropUser failed", host},
                                {"rollback DbHostAdd UserCreated MariadbDropUser: unexpected response", host}};
    // The account is dropped at this one host; the user's accounts at other hosts are untouched.
    co_await undo_on_host_or_warn(state, s->account_id, std::nullopt, hc::req::MariadbDropUser{s->db_username, s->host},
                                  hc::ResponseKind::MariadbUserDeleted, warnings);
    co_return JobResult{};
  }
  // The password and the grants go with the account.
  co_return JobResult{};
}

std::string Kind::describe(const Step& step) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // The row id is turned into text here; the other alternatives take the general form, such
        // as GrantReplayed { db_name: "shop" }.
        if constexpr (std::is_same_v<S, HostRowInserted>) {
          return "HostRowInserted { host_row_id: " + ids::to_string(s.host_row_id) + " }";
        } else {
          return detail::describe_alternative(s);
        }
      },
      step);
}

asio::awaitable<KeyResult> Kind::serialisation_key(AppState, Payload payload) {
  // A host that is not valid fails the run before it touches anything.
  auto host = databases::validate_remote_host(payload.host);
  // Validated as in `run`, so the key names the same text as the opening that is made. For an
  // invalid host it stays empty and only the user and account are keyed.
  std::optional<std::string> opening;
  if (host) opening = std::move(*host);
  co_return SerialisationKey::db_user(payload.user_id.value, payload.account_id.value, std::move(opening));
}

}  // namespace halvenord::jobs::kinds::db_host_add
