// Serialisation keys that the kinds look up in PostgreSQL: the account of a site and the
// account of a user. Runs on a schema of its own with just the columns the lookups read.
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"
#include "pg/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace halvenord::jobs::kinds {
namespace {

// Runs the SQL on a connection made from `conninfo`; an empty string back from exec_sql counts as
// success. The expectation is not fatal, so a failing statement marks the test failed and prints
// its text, but the test runs on.
void exec(const std::string& conninfo, const std::string& sql) {
  EXPECT_EQ(hv::test::exec_sql(conninfo, sql), "") << sql;
}

class SerialisationKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = hv::test::fresh_database();
    exec(base, R"(
      CREATE SCHEMA kinds_test;
      CREATE TABLE kinds_test.hosting_accounts (id uuid PRIMARY KEY, user_id uuid);
      CREATE TABLE kinds_test.sites (id uuid PRIMARY KEY,
                                     account_id uuid NOT NULL REFERENCES kinds_test.hosting_accounts (id));
    )");
    // The search_path option makes unqualified names such as sites resolve to kinds_test for
    // connections opened from this string. The statements above go through `base` and spell the
    // schema out because it does not exist until they have run.
    conninfo_ = base + " options='-csearch_path=kinds_test'";
    auto pool = hv::test::run_co(ioc_, pg::Pool::open(ioc_, conninfo_));
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    state_.db = std::make_shared<pg::Pool>(*pool);

    account_ = gen_();
    user_ = gen_();
    site_ = gen_();
    // The account has to be inserted first: sites.account_id references it, so swapping the two
    // inserts would break the foreign key.
    exec(conninfo_, "INSERT INTO hosting_accounts (id, user_id) VALUES ('" + ids::to_string(account_) + "', '" +
                        ids::to_string(user_) + "')");
    exec(conninfo_, "INSERT INTO sites (id, account_id) VALUES ('" + ids::to_string(site_) + "', '" +
                        ids::to_string(account_) + "')");
  }
  void TearDown() override {
    // Lets go of the pool while ioc_ still exists; poll() then runs whatever handlers are ready,
    // without blocking, before the context is destroyed.
    state_.db.reset();
    ioc_.poll();
  }

  // Decodes the payload with the handler of `kind`, then runs that handler's lookup to its end on
  // ioc_. A payload that does not decode fails the expectation and comes back as an internal
  // error, so it cannot pass for a key.
  KeyResult key_of(JobKind kind, const std::string& payload_json) {
    const auto* handler = handler_for(kind);
    auto payload = handler->decode_payload(hv::json::parse(payload_json).value());
    EXPECT_TRUE(payload) << payload.error();
    if (!payload) return std::unexpected(JobError::internal("payload"));
    return hv::test::run_co(ioc_, handler->serialisation_key(state_, **payload));
  }

  // Declared before state_ and so destroyed after it; the pool in state_ was opened on this
  // context.
  boost::asio::io_context ioc_;
  std::string conninfo_;
  AppState state_;
  boost::uuids::random_generator gen_;
  Uuid account_{}, user_{}, site_{};
};

TEST_F(SerialisationKeys, SiteKindsHoldTheSiteAndShareItsAccount) {
  const std::string site = ids::to_string(site_);
  const std::string payloads[][2] = {
      {"provision_site", R"({"site_id":")" + site + R"(","user_id":")" + ids::to_string(user_) +
                             R"(","php_version":"8.3","initial_domain":"a.example"})"},
      {"delete_site", R"({"site_id":")" + site + R"("})"},
      {"nginx_vhost_update", R"({"site_id":")" + site + R"("})"},
      {"deploy_site", R"({"site_id":")" + site + R"(","branch":"main"})"},
      {"cert_renew", R"({"site_id":")" + site + R"(","cert_id":")" + ids::to_string(gen_()) + R"("})"},
  };
  for (const auto& [kind, json] : payloads) {
    SCOPED_TRACE(kind);
    const auto key = key_of(job_kind_from_str(kind).value(), json);
    ASSERT_TRUE(key) << key.error().to_string();
    // The payloads differ in their other fields, yet the five keys must be equal. The user_id in
    // the provisioning payload plays no part: the account comes from the site's row.
    EXPECT_EQ(*key, SerialisationKey::site(account_, site_));
  }
}

TEST_F(SerialisationKeys, ADeletedSiteHoldsOnlyTheSite) {
  const Uuid gone = gen_();
  const auto key = key_of(JobKind::delete_site, R"({"site_id":")" + ids::to_string(gone) + R"("})");
  ASSERT_TRUE(key) << key.error().to_string();
  // The id was never inserted. A missing row is an answer, a key without an account, and not an
  // error.
  EXPECT_EQ(*key, SerialisationKey::site(std::nullopt, gone));
}

TEST_F(SerialisationKeys, AccountDeletionSharesTheAccountOfTheUser) {
  // Shared: the site deletions it queues and waits for hold the account shared too.
  auto key = key_of(JobKind::delete_account, R"({"user_id":")" + ids::to_string(user_) + R"("})");
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(*key, SerialisationKey::account_shared(account_));

  // A user without an account: nothing to hold (the run reports the missing account).
  key = key_of(JobKind::delete_account, R"({"user_id":")" + ids::to_string(gen_()) + R"("})");
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(*key, std::nullopt);
}

TEST_F(SerialisationKeys, ALookupThatFailsIsADbError) {
  // Without the table the query itself fails, unlike the missing row in the test of a deleted
  // site. The error must then be of kind Db, name the site looked up and keep the database's own
  // words, which mention the table.
  exec(conninfo_, "DROP TABLE sites");
  const std::string site = ids::to_string(site_);
  const auto key = key_of(JobKind::delete_site, R"({"site_id":")" + site + R"("})");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, JobError::Kind::Db);
  EXPECT_TRUE(key.error().message.starts_with("look up the account of site " + site + ": ")) << key.error().message;
  EXPECT_NE(key.error().message.find("sites"), std::string::npos) << key.error().message;
}

}  // namespace
}  // namespace halvenord::jobs::kinds
