// The daily certificate check on PostgreSQL: which certificates get a cert_renew job, with a
// clock of the test's own.
#include "daemon/jobs/jobs_fixture.hpp"

#include "daemon/jobs/cert_renew_check.hpp"

#include <fmt/format.h>

namespace jobstest {
namespace {

std::string text(const Uuid& id) { return halvenord::ids::to_string(id); }

class CertRenewCheck : public JobsTest {
 protected:
  // 2026-06-01T00:00:00Z.
  const hv::TimePoint now_ = hv::TimePoint(std::chrono::seconds(1780272000));
  void sql(const std::string& statement) { ASSERT_EQ(hv::test::exec_sql(conninfo, statement), "") << statement; }
  std::string value(const std::string& query) { return hv::test::query_text(conninfo, query); }

  Uuid site() {
    const Uuid account = new_id(), id = new_id();
    sql(fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir) VALUES ('{}', 'u{}', {}, '/home/u')",
                    text(account), text(account).substr(0, 8), 20000 + (account.data[0] << 8 | account.data[1])));
    sql(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES "
                    "('{}', '{}', 's', 'php', '/home/u/s', 'active')",
                    text(id), text(account)));
    return id;
  }
  // A certificate expiring `offset` after the clock's now ("-1 day", "30 days 1 second").
  Uuid cert(std::optional<Uuid> site_id, const std::string& offset) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) VALUES "
                    "('{}', {}, 'a.example', '/c', '/k', now(), timestamptz '2026-06-01T00:00:00Z' + interval '{}')",
                    text(id), site_id ? "'" + text(*site_id) + "'" : std::string("NULL"), offset));
    return id;
  }
  std::string jobs_of(const Uuid& cert_id) {
    return value(fmt::format("SELECT count(*) FROM jobs WHERE kind = 'cert_renew' AND payload->>'cert_id' = '{}'",
                             text(cert_id)));
  }
  void check() {
    state.clock = std::make_shared<hv::FakeClock>(now_);
    auto done = run(halvenord::jobs::cert_renew_check(state));
    ASSERT_TRUE(done) << done.error().to_string();
  }
};

TEST_F(CertRenewCheck, CertificatesInsideTheWindowGetOneJobEach) {
  const Uuid s = site();
  const Uuid expired = cert(s, "-1 day");
  const Uuid soon = cert(s, "10 days");
  const Uuid at_bound = cert(s, "30 days");
  const Uuid beyond = cert(s, "30 days 1 second");
  const Uuid siteless = cert(std::nullopt, "-1 day");
  const Uuid pending = cert(s, "1 day");
  const Uuid failed = cert(s, "1 day");
  sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status) VALUES "
                  "('{}', '{}', 'cert_renew', '{{\"site_id\":\"{}\",\"cert_id\":\"{}\"}}', 'pending'), "
                  "('{}', '{}', 'cert_renew', '{{\"site_id\":\"{}\",\"cert_id\":\"{}\"}}', 'failed')",
                  text(new_id()), text(new_id()), text(s), text(pending), text(new_id()), text(new_id()), text(s),
                  text(failed)));
  check();
  const struct {
    const char* name;
    Uuid id;
    const char* jobs;
  } expected[] = {{"expired", expired, "1"},      {"in ten days", soon, "1"},   {"at the bound", at_bound, "1"},
                  {"beyond the bound", beyond, "0"}, {"no site", siteless, "0"}, {"pending job", pending, "1"},
                  {"failed job", failed, "2"}};
  for (const auto& e : expected) EXPECT_EQ(jobs_of(e.id), e.jobs) << e.name;
  EXPECT_EQ(value(fmt::format("SELECT payload::text FROM jobs WHERE payload->>'cert_id' = '{}'", text(soon))),
            fmt::format(R"({{"cert_id": "{}", "site_id": "{}"}})", text(soon), text(s)));

  // The next run finds every due certificate's job still pending.
  check();
  for (const auto& e : expected) EXPECT_EQ(jobs_of(e.id), e.jobs) << e.name;
  EXPECT_EQ(value("SELECT count(DISTINCT correlation_id) = count(*) FROM jobs"), "t");
}

}  // namespace
}  // namespace jobstest
