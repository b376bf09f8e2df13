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

// A site serving its own upload is left alone: the ACME row that waits behind it is ordered
// only once the upload has expired, and an upload itself is never ordered over.
TEST_F(CertRenewCheck, ASiteServingItsUploadIsSkippedUntilTheUploadExpires) {
  // Rows relative to the database's clock, which decides what a site serves.
  const auto upload = [&](const Uuid& site_id, const std::string& issued, const std::string& expires) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO certificates (id, site_id, domain, issuer, provider, cert_path, key_path, issued_at, "
                    "expires_at) VALUES ('{}', '{}', 'a.example', 'manual', 'manual', '/c', '/k', now() + interval '{}', "
                    "now() + interval '{}')",
                    text(id), text(site_id), issued, expires));
    return id;
  };
  const auto acme = [&](const Uuid& site_id, const std::string& issued, const std::string& expires) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) VALUES "
                    "('{}', '{}', 'a.example', '/c', '/k', now() + interval '{}', now() + interval '{}')",
                    text(id), text(site_id), issued, expires));
    return id;
  };
  const Uuid serving = site(), expired_upload = site(), renewed_since = site();
  // The never-issued placeholder and an upload valid for 10 more days (inside the window).
  const Uuid placeholder = acme(serving, "-1 hour", "-1 hour");
  const Uuid live_upload = upload(serving, "-1 minute", "10 days");
  // An upload that has expired: the site's ACME row is due again, the upload is not.
  const Uuid stale_placeholder = acme(expired_upload, "-20 days", "-20 days");
  const Uuid dead_upload = upload(expired_upload, "-10 days", "-1 minute");
  // An ACME certificate issued after the upload is what the site serves.
  const Uuid older_upload = upload(renewed_since, "-2 days", "60 days");
  const Uuid newer_acme = acme(renewed_since, "-1 day", "5 days");

  state.clock = std::make_shared<hv::FakeClock>(hv::TimePoint(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())));
  auto done = run(halvenord::jobs::cert_renew_check(state));
  ASSERT_TRUE(done) << done.error().to_string();
  const struct {
    const char* name;
    Uuid id;
    const char* jobs;
  } expected[] = {{"placeholder behind a live upload", placeholder, "0"},
                  {"live upload", live_upload, "0"},
                  {"placeholder behind an expired upload", stale_placeholder, "1"},
                  {"expired upload", dead_upload, "0"},
                  {"upload served no more", older_upload, "0"},
                  {"acme row served after an upload", newer_acme, "1"}};
  for (const auto& e : expected) EXPECT_EQ(jobs_of(e.id), e.jobs) << e.name;
}

}  // namespace
}  // namespace jobstest
