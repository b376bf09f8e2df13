// Application ports and runtime resolution on real PostgreSQL.
#include "daemon/jobs/kinds/provision_site.hpp"
#include "daemon/runtime/port_alloc.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/validate/validate.hpp"

#include "site_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

namespace {

using namespace vhosttest;
namespace pa = halvenord::runtime::port_alloc;
namespace r = halvenord::runtime::resolve;
using halvenord::SiteId;
using halvenord::jobs::JobError;
using halvenord::jobs::kinds::provision_site::claim_app_port;

// Exercises the search alone, without a database. Ports outside 20000 to 29999 don't count,
// repeated ports do no harm, and a full range gives no proposal. For {20000, 20001, 20003} the
// walk passes the first two and stops at 20002.
TEST(LowestFree, WalksToTheFirstGapOfTheRange) {
  struct Case {
    std::vector<std::int32_t> held;
    std::optional<std::int32_t> proposal;
  };
  // All 10000 ports of the range, both ends included.
  std::vector<std::int32_t> all;
  for (std::int32_t p = 20000; p <= 29999; ++p) all.push_back(p);
  auto all_but_last = all;
  // Drops 29999, so the only gap is the last port. This catches a search that stops one short of
  // the end.
  all_but_last.pop_back();
  const std::vector<Case> cases = {
      {{}, 20000},
      {{20000, 20001, 20003}, 20002},
      {{20000, 20001, 20002, 20003, 20004}, 20005},
      {{19999}, 20000},
      {{30000}, 20000},
      {{19999, 20000, 30000}, 20001},
      {{20000, 20000}, 20001},
      {{-5, 0, 20001}, 20000},
      {all_but_last, 29999},
      {all, std::nullopt},
  };
  // The number of held ports labels a failure, as the lists themselves can have thousands of
  // entries.
  for (const auto& c : cases) EXPECT_EQ(pa::lowest_free(c.held), c.proposal) << c.held.size() << " held";
}

// Tests claim_app_port against real rows: claim runs it for a site, and port_of reads back on its
// own what was stored.
class Ports : public SiteDb {
 protected:
  // The base must run first: it creates the database and the account id that add_account writes.
  void SetUp() override {
    SiteDb::SetUp();
    add_account("/home/acct1");
  }
  // The parse result is dereferenced unchecked, so pass only ids that came from add_site.
  hv::Result<std::int32_t, JobError> claim(const std::string& site) {
    return run(claim_app_port(pool_, *SiteId::parse(site)));
  }
  // Reads the column as text so that an unset port shows as "NULL". A failed query yields the
  // server's error text, which then appears in the failed comparison instead of passing for a
  // port.
  std::string port_of(const std::string& site) {
    return run([](pg::Pool pool, std::string id) -> asio::awaitable<std::string> {
      auto c = co_await pool.acquire();
      auto row = co_await c->query_one("SELECT coalesce(app_port::text, 'NULL') AS p FROM sites WHERE id = $1::uuid", id);
      co_return row ? row->get<std::string>("p").value_or("?") : pg::to_string(row.error());
    }(pool_, site));
  }
};

// Starts with 20000 and 20002 held, so the gap for c is 20001. After that 20000 to 20002 are all
// held, and the next claim has to go to 20003.
TEST_F(Ports, ClaimStoresTheLowestFreePortAndMovesASiteThatHeldOne) {
  const auto a = add_site("a", "node", "NULL", "20000");
  const auto b = add_site("b", "node", "NULL", "20002");
  const auto c = add_site("c", "node");
  EXPECT_EQ(claim(c), 20001);
  EXPECT_EQ(port_of(c), "20001");
  // Its own port counts as held: the site moves to the next gap.
  EXPECT_EQ(claim(a), 20003);
  // The move overwrites the old port in the same row, so 20000 is free again, and b keeps its own
  // port throughout.
  EXPECT_EQ(port_of(a), "20003");
  EXPECT_EQ(port_of(b), "20002");
}

// With no port left the claim must report an error and write nothing, rather than store a port
// outside the range.
TEST_F(Ports, FullRangeFailsAndLeavesThePortNull) {
  // One statement adds 10000 sites, one for each port with both ends included. The port is also
  // part of the slug, which keeps the slugs distinct.
  sql(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status, app_port) "
                  "SELECT gen_random_uuid(), '{}', 'app' || p, 'node', '/d', 'active', p "
                  "FROM generate_series(20000, 29999) AS p",
                  account_));
  // Added after the fill and without a port, so it is the only site still in need of one.
  const auto late = add_site("late", "node");
  auto claimed = claim(late);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), JobError::internal("port alloc: no free app port in [20000, 29999]"));
  EXPECT_EQ(port_of(late), "NULL");
}

// Two claims read the same free port while a third site's uncommitted update holds it; when
// that update commits both lose the race on the unique key, read again and end on ports of
// their own.
TEST_F(Ports, ConcurrentClaimsNeverShareAPort) {
  // All three sites begin without a port, so 20000 is the lowest free port for each claim.
  const auto holder = add_site("holder", "node");
  const auto x = add_site("x", "node");
  const auto y = add_site("y", "node");

  // Collects the results of both claims. The coroutines run on four threads, so each access made
  // while they run takes the mutex.
  struct Outcome {
    std::mutex mutex;
    std::vector<std::pair<std::string, hv::Result<std::int32_t, JobError>>> claims;
  };
  // Shared ownership, because the detached claims hold it too and may still be running when the
  // main coroutine returns early.
  auto outcome = std::make_shared<Outcome>();

  const bool settled = run(
      [](pg::Pool pool, std::string holder, std::vector<std::string> claimants,
         std::shared_ptr<Outcome> outcome) -> asio::awaitable<bool> {
        auto exec = co_await asio::this_coro::executor;
        // Polls a condition every 20 milliseconds without blocking a thread. It has no limit of
        // its own, so a condition that never comes true is left to the sixty seconds that run
        // hands to run_co.
        const auto until = [&](auto done) -> asio::awaitable<void> {
          while (!co_await done()) {
            asio::steady_timer tick(exec, std::chrono::milliseconds(20));
            co_await tick.async_wait(asio::use_awaitable);
          }
        };
        auto lock_conn = co_await pool.acquire();
        if (!lock_conn) co_return false;
        lock_conn->detach_from_task();  // held open while this task watches from another connection
        auto tx = co_await lock_conn->transaction();
        if (!tx) co_return false;
        // Not committed yet, so other connections still read the holder as having no port and take
        // 20000 for free. Their own updates then block on the unique key until this transaction
        // ends.
        if (!co_await tx->execute("UPDATE sites SET app_port = 20000 WHERE id = $1::uuid", holder)) co_return false;

        for (const auto& site : claimants) {
          // Spawned rather than awaited: a claim can't finish until the holder commits, and that
          // happens further down in this same coroutine. Awaiting one here would wait for ever.
          // Pool, site and outcome are passed as parameters because the lambda object is gone
          // before the coroutine ends, while parameters live in its frame.
          asio::co_spawn(
              exec,
              [](pg::Pool pool, std::string site, std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
                auto claimed = co_await claim_app_port(pool, *SiteId::parse(site));
                // Taken only after the claim has finished, so the mutex is never held across a
                // suspension.
                std::lock_guard lock(outcome->mutex);
                outcome->claims.emplace_back(site, std::move(claimed));
              }(pool, site, outcome),
              asio::detached);
        }
        // Both claims wait on the key the holder's update took; then the holder commits.
        auto watch = co_await pool.acquire();
        if (!watch) co_return false;
        // Committing earlier could let a claim read 20000 as already held, and the race would not
        // take place. A failed query counts as zero and is simply tried again.
        co_await until([&]() -> asio::awaitable<bool> {
          // The text must match the claim's own UPDATE statement exactly, placeholders included.
          // If that statement is reworded, this count stays at zero and the test stalls here.
          auto waiting = co_await watch->query_one(
              "SELECT count(*) AS n FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
              "AND query = 'UPDATE sites SET app_port = $1 WHERE id = $2'");
          co_return waiting && waiting->get<std::int64_t>("n").value_or(0) >= 2;
        });
        // The commit makes the holder's key final, so both waiting updates fail with a unique
        // violation. If both claims then propose 20001, one of them loses again and moves on to
        // 20002.
        if (!co_await tx->commit()) co_return false;
        // Nothing else waits for the detached claims, so the coroutine must stay until both have
        // recorded a result.
        co_await until([&]() -> asio::awaitable<bool> {
          std::lock_guard lock(outcome->mutex);
          co_return outcome->claims.size() == 2;
        });
        co_return true;
      }(pool_, holder, {x, y}, outcome),
      4);
  // False means that a connection, the holder's update or its commit failed, in which case the
  // claims prove nothing.
  ASSERT_TRUE(settled);

  std::set<std::int32_t> ports;
  for (const auto& [site, claimed] : outcome->claims) {
    ASSERT_TRUE(claimed) << claimed.error().to_string();
    EXPECT_NE(*claimed, 20000);
    // The port returned must also be the one in the row, so a claim can't report a port it lost.
    EXPECT_EQ(port_of(site), std::to_string(*claimed));
    ports.insert(*claimed);
  }
  // A set drops duplicates, so two entries mean two different ports. Which site gets which is left
  // open, as it depends on timing.
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(port_of(holder), "20000");
}

// The race is recognised by SQLSTATE 23505 alone, whatever the message says; five lost races
// end the claim, any other failure ends it at once.
TEST_F(Ports, RetriesOnlyOnUniqueViolationsAndAtMostFiveTimes) {
  // A sequence counts the attempts: its increments survive the failed updates' rollbacks.
  sql("CREATE SEQUENCE claim_attempts");
  // The two messages are deliberately crossed: the 23505 error doesn't mention a key, and the
  // XX000 error does. Code that went by the text would retry the wrong one. The counter is raised
  // before either exception, so each attempt is counted.
  sql("CREATE FUNCTION refuse_port() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM nextval('claim_attempts'); "
      "IF NEW.slug = 'racy' THEN RAISE EXCEPTION 'taken meanwhile' USING ERRCODE = '23505'; END IF; "
      "RAISE EXCEPTION 'unique key lookup broke' USING ERRCODE = 'XX000'; END $$");
  // Fires on updates that name app_port and not on inserts, so add_site neither fails nor adds to
  // the count.
  sql("CREATE TRIGGER refuse_port BEFORE UPDATE OF app_port ON sites FOR EACH ROW EXECUTE FUNCTION refuse_port()");
  // A sequence shows last_value 1 both before and after its first use, and only is_called tells
  // these apart. The CASE therefore gives 0 for an untouched sequence, and -1 stands for a failed
  // query.
  auto attempts = [&] {
    return run([](pg::Pool pool) -> asio::awaitable<std::int64_t> {
      auto c = co_await pool.acquire();
      auto row = co_await c->query_one("SELECT CASE WHEN is_called THEN last_value ELSE 0 END AS n FROM claim_attempts");
      co_return row ? row->get<std::int64_t>("n").value_or(-1) : -1;
    }(pool_));
  };

  const auto racy = add_site("racy", "node");
  auto lost = claim(racy);
  ASSERT_FALSE(lost);
  // After the fifth loss the error carries the database's last message along with the number of
  // tries.
  EXPECT_EQ(lost.error(), JobError::internal("app_port allocation lost the race 5 times: taken meanwhile"));
  EXPECT_EQ(attempts(), 5);

  // Resets the sequence to unused, so the next count starts from zero again.
  sql("ALTER SEQUENCE claim_attempts RESTART");
  const auto broken = add_site("broken", "node");
  auto failed = claim(broken);
  ASSERT_FALSE(failed);
  // The error kind differs too: a plain database failure is a db error, while the exhausted race
  // is an internal one.
  EXPECT_EQ(failed.error(), JobError::db("persist app_port: unique key lookup broke"));
  EXPECT_EQ(attempts(), 1);
}

// Resolves sites against a small runtimes tree on disk and the matching rows in runtime_versions.
class Resolve : public SiteDb {
 protected:
  // The binaries are empty files, since the tests compare paths and command lines and run none of
  // them. No npm file is created, so its path has to be derived from that of node.
  void SetUp() override {
    SiteDb::SetUp();
    root_ = hv::test::temp_dir() + "/runtimes";
    std::filesystem::create_directories(root_ + "/node-22/bin");
    std::filesystem::create_directories(root_ + "/python-3.12/bin");
    std::ofstream(root_ + "/node-22/bin/node") << "";
    std::ofstream(root_ + "/python-3.12/bin/python3") << "";
    // Node 20 points at an existing binary, so only its enabled flag can refuse it. Node 18 is
    // enabled but lies outside the root, so only the path check can.
    sql(fmt::format("INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled) VALUES "
                    "(gen_random_uuid(), 'node', '22', '{0}/node-22/bin/node', true), "
                    "(gen_random_uuid(), 'node', '20', '{0}/node-22/bin/node', false), "
                    "(gen_random_uuid(), 'node', '18', '/bin/sh', true), "
                    "(gen_random_uuid(), 'python', '3.12', '{0}/python-3.12/bin/python3', true)",
                    root_));
  }

  // Builds a complete input in which a test varies only what it is about. The fixed site id makes
  // the path of the environment file predictable.
  r::SiteRuntimeInput input(r::AppKind kind, std::string version, std::string startup,
                            std::optional<std::string> server = std::nullopt, std::int32_t port = 20001) {
    r::SiteRuntimeInput in;
    in.kind = kind;
    in.runtime_version = std::move(version);
    in.app_startup = std::move(startup);
    in.app_server = std::move(server);
    in.user = "acct1";
    in.app_dir = "/home/acct1/sites/api/public";
    in.site_id = *SiteId::parse("3f2a9c4e-8b1d-4e6f-a2c3-5d7e9f1a2b3c");
    in.app_port = port;
    return in;
  }

  // Passes the test's own root, closing slash included, in place of the installed default.
  hv::Result<r::Descriptor, r::ResolveError> resolve(r::SiteRuntimeInput in) {
    return run(r::descriptor(pool_, std::move(in), root_ + "/"));
  }

  std::string root_;
};

// For "npm:start" the prefix is dropped and npm is taken from the directory of the node binary.
// The build command names npm without a path.
TEST_F(Resolve, NodeScriptRunsNpmBesideTheRuntime) {
  auto d = resolve(input(r::AppKind::Node, "22", "npm:start"));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->bin_path, root_ + "/node-22/bin/node");
  EXPECT_EQ(d->exec_argv, (std::vector<std::string>{root_ + "/node-22/bin/npm", "run", "start"}));
  EXPECT_EQ(d->build_argv, (std::vector<std::string>{"npm", "ci"}));
  EXPECT_EQ(d->port, 20001);
  EXPECT_EQ(d->env, "PORT");
  EXPECT_EQ(d->env_file, "/run/halvenore/app-env/3f2a9c4e-8b1d-4e6f-a2c3-5d7e9f1a2b3c.env");
  // The port is written into the unit itself, while the environment file is only referred to, by a
  // path made from the site id.
  EXPECT_EQ(d->drop_in, fmt::format("[Service]\nUser=acct1\nWorkingDirectory=/home/acct1/sites/api/public\n"
                                    "ExecStart={}/node-22/bin/npm run start\nEnvironment=PORT=20001\n"
                                    "EnvironmentFile=/run/halvenore/app-env/3f2a9c4e-8b1d-4e6f-a2c3-5d7e9f1a2b3c.env\n",
                                    root_));
}

// The server comes from the venv inside the site's directory, not from the runtime's bin
// directory. Uvicorn takes host and port as separate arguments, gunicorn as one address.
TEST_F(Resolve, PythonRunsTheServerOfItsEnvironment) {
  auto uvicorn = resolve(input(r::AppKind::Python, "3.12", "app.main:app", "uvicorn"));
  ASSERT_TRUE(uvicorn) << uvicorn.error().to_string();
  EXPECT_EQ(uvicorn->exec_argv, (std::vector<std::string>{"/home/acct1/sites/api/public/venv/bin/uvicorn", "app.main:app",
                                                          "--host", "127.0.0.1", "--port", "20001"}));
  auto gunicorn = resolve(input(r::AppKind::Python, "3.12", "app.main:app", "gunicorn"));
  ASSERT_TRUE(gunicorn);
  EXPECT_EQ(gunicorn->exec_argv, (std::vector<std::string>{"/home/acct1/sites/api/public/venv/bin/gunicorn",
                                                           "app.main:app", "--bind", "127.0.0.1:20001"}));
  EXPECT_EQ(gunicorn->build_argv, (std::vector<std::string>{"pip", "install", "-r", "requirements.txt"}));
}

// Each input differs from a working one in one respect, and the full error text is compared. The
// case outside the root expects /bin/sh to resolve to /usr/bin/dash, so it depends on a host where
// sh is that link.
TEST_F(Resolve, EachFailureWithItsText) {
  struct Case {
    const char* what;
    r::SiteRuntimeInput in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"port above u16", input(r::AppKind::Node, "22", "npm:start", std::nullopt, 70000), "app_port 70000 out of u16 range"},
      {"negative port", input(r::AppKind::Node, "22", "npm:start", std::nullopt, -1), "app_port -1 out of u16 range"},
      {"disabled version", input(r::AppKind::Node, "20", "npm:start"), "no enabled runtime_versions row for (node, 20)"},
      {"unknown version", input(r::AppKind::Python, "2.7", "a:b", "uvicorn"), "no enabled runtime_versions row for (python, 2.7)"},
      {"binary outside the root", input(r::AppKind::Node, "18", "npm:start"),
       fmt::format("runtime bin_path /usr/bin/dash is not under {}/ (S5 violation)", root_)},
      {"python without server", input(r::AppKind::Python, "3.12", "app:main"),
       "missing site field app_server: required for python sites"},
      {"unknown server", input(r::AppKind::Python, "3.12", "app:main", "waitress"), "invalid app_server: waitress"},
      {"bad python startup", input(r::AppKind::Python, "3.12", "app", "uvicorn"),
       "invalid app_startup: expected module:callable, got app"},
      {"bad node startup", input(r::AppKind::Node, "22", "../x.js"), "invalid app_startup: invalid node startup: ../x.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = resolve(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), c.error);
  }
}

}  // namespace

namespace {

// Versions are looked up per runtime: 3.12 exists only for python and 22 only for node, so the
// swapped pairs are refused. "22 " shows that the version is compared as given, without trimming.
TEST_F(Resolve, SitesMayOnlyAskForEnabledRuntimes) {
  namespace v = halvenord::validate;
  using halvenord::ApiError;
  EXPECT_TRUE(run(v::runtime_enabled(pool_, "node", "22")));
  EXPECT_TRUE(run(v::runtime_enabled(pool_, "python", "3.12")));
  for (const auto& [runtime, version] : std::vector<std::pair<std::string, std::string>>{
           {"node", "20"}, {"node", "3.12"}, {"python", "22"}, {"node", "22 "}}) {
    auto refused = run(v::runtime_enabled(pool_, runtime, version));
    ASSERT_FALSE(refused);
    // The error names the request field, and the quotes around the version make a trailing blank
    // visible.
    EXPECT_EQ(refused.error(), ApiError::input_validation(
                                   "runtime_version", fmt::format("no enabled {} runtime version '{}'", runtime, version)));
  }
}

}  // namespace
