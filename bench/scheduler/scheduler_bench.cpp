// The scheduler's tasks that loop over rows, each run once directly on PostgreSQL:
// cert_renew_check over DUE accounts with one site and one due certificate each,
// backup_dispatch over DUE due backup configurations (one per account), and
// mail_host_health_tick over WEBHOOKS outgoing_webhooks rows (a tenth of them mail failures of
// 100 hosts within the hour, the rest other events). For each run: wall time, transactions
// (pg_stat_database, once the idle sessions have reported theirs), transactions per handled
// row, and what the run produced.
//
//   scheduler_bench [DUE] [WEBHOOKS]      (default 10000 1000000)
//
// Needs the throwaway PostgreSQL of scripts/services with the schema's template database
// (HV_TEST_TEMPLATE_DB), as bench/scheduler.sh sets up.
#include "daemon/app_state.hpp"
#include "daemon/jobs/backup_dispatch.hpp"
#include "daemon/jobs/cert_renew_check.hpp"
#include "daemon/jobs/mail_host_health_tick.hpp"
#include "pg/pool.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string conninfo;

std::string q(const std::string& sql) {
  auto out = hv::test::query_text(conninfo, sql);
  if (out.starts_with("error: ")) {
    std::cerr << sql.substr(0, 200) << ": " << out << "\n";
    std::exit(1);
  }
  return out;
}
void x(const std::string& sql) {
  if (auto err = hv::test::exec_sql(conninfo, sql); !err.empty()) {
    std::cerr << sql.substr(0, 200) << ": " << err << "\n";
    std::exit(1);
  }
}

// Transactions of this database so far, once the idle sessions have reported theirs (a backend
// reports its counts at the latest some 10 s after it went idle).
long long transactions() {
  const std::string name = q("SELECT current_database()");
  std::string last;
  for (int i = 0; i < 60; ++i) {
    auto now = q("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = '" + name + "'");
    if (now == last && i >= 12) break;
    last = now;
    std::this_thread::sleep_for(1s);
  }
  return std::stoll(last);
}

template <class Body>
void measure(asio::io_context& ioc, const std::string& what, long long rows, Body body, const std::string& produced_sql) {
  const auto before = transactions();
  const auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(ioc, body(), asio::use_future);
  // The pool's timers keep the context busy for ever: run it until the body is done.
  ioc.restart();
  while (done.wait_for(0s) != std::future_status::ready) ioc.run_one();
  auto result = done.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto xacts = transactions() - before - 1;  // the query of `before` itself
  std::cout << fmt::format("{:<24} {:>9} rows {:>8.2f} s {:>9} xacts {:>6.2f} xacts/row  produced {}  {}\n", what,
                           rows, seconds, xacts, rows ? double(xacts) / double(rows) : 0.0, q(produced_sql),
                           result ? "ok" : result.error().to_string())
            << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  const long due = argc > 1 ? std::atol(argv[1]) : 10000;
  const long webhooks = argc > 2 ? std::atol(argv[2]) : 1000000;
  conninfo = hv::test::fresh_database();
  asio::io_context ioc;
  auto pool = pg::Pool::create(ioc.get_executor(), conninfo, pg::PoolSettings{});
  if (!pool) {
    std::cerr << "pool: " << pool.error().message() << "\n";
    return 1;
  }
  halvenord::AppState state;
  state.db = std::make_shared<pg::Pool>(*pool);
  state.clock = hv::system_clock();

  // The accounts, one site, one certificate due in ten days and one due backup configuration each.
  x(fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir) SELECT "
                "md5('a' || i)::uuid, 'hv-bench' || i, 20000 + i, '/home/hv-bench' || i FROM generate_series(1, {}) i",
                due));
  x(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) SELECT md5('s' || i)::uuid, "
                "md5('a' || i)::uuid, 's', 'php', '/home/hv-bench' || i || '/s', 'active' FROM generate_series(1, {}) i",
                due));
  x(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) SELECT "
                "md5('c' || i)::uuid, md5('s' || i)::uuid, 's' || i || '.example', '/c', '/k', now() - interval '80 "
                "days', now() + interval '10 days' FROM generate_series(1, {}) i",
                due));
  x(fmt::format("INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule, next_due_at) "
                "SELECT md5('b' || i)::uuid, md5('a' || i)::uuid, 'local', '/srv/backups/' || i, 'daily', now() - "
                "interval '1 minute' FROM generate_series(1, {}) i",
                due));
  // The webhooks: a tenth mail failures of 100 hosts in the last hour, the rest other events.
  x("INSERT INTO notifications_channels (id) VALUES ('00000000-0000-4000-8000-000000000001')");
  x("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES (gen_random_uuid(), 'mail.host.unreachable', "
    "'{00000000-0000-4000-8000-000000000001}')");
  x("INSERT INTO hosts (id, hostname, address, status) SELECT md5('h' || i)::uuid, 'h' || i || '.bench', "
    "'127.0.0.1:9', 'reachable' FROM generate_series(1, 100) i");
  x(fmt::format("INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, created_at, delivered_at) "
                "SELECT gen_random_uuid(), CASE WHEN i % 10 = 0 THEN 'mail.mailbox.create.failed' ELSE "
                "'account.suspended' END, jsonb_build_object('host_id', md5('h' || (i % 100 + 1))::uuid), "
                "'00000000-0000-4000-8000-000000000001', now() - (i % 7200) * interval '1 second', now() FROM "
                "generate_series(1, {}) i",
                webhooks));
  x("ANALYZE");

  measure(ioc, "cert_renew_check", due, [&] { return halvenord::jobs::cert_renew_check(state); },
          "SELECT count(*) || ' cert_renew jobs' FROM jobs WHERE kind = 'cert_renew'");
  measure(ioc, "backup_dispatch", due, [&] { return halvenord::jobs::backup_dispatch(state); },
          "SELECT count(*) || ' backup_run jobs' FROM jobs WHERE kind = 'backup_run'");
  measure(ioc, "mail_host_health_tick", webhooks, [&] { return halvenord::jobs::mail_host_health_tick(state); },
          "SELECT count(*) || ' mail.host.unreachable rows' FROM outgoing_webhooks WHERE event_type = "
          "'mail.host.unreachable'");
  return 0;
}
