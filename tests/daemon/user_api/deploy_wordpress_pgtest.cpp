// Deploy tokens, the deploy webhook, manual deploys, Git settings and WordPress installs over
// both listeners with the daemon's own authentication: what each route stores, enqueues and
// records, the webhook's answers in order, and the rules of the Git and WordPress fields.
#include "user_fixture.hpp"

#include "daemon/secretbox.hpp"

#include "common/log.hpp"
#include "common/rate_limiter.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace usertest {
namespace {

using http::Method;
const Method GET = Method::get;
const Method POST = Method::post;
const Method PATCH = Method::patch;
const Method DELETE = Method::delete_;

struct Tenant {
  uuid user, account;
  As as;
  std::string site;
};

class Deploys : public UserFixture {
 protected:
  void SetUp() override {
    UserFixture::SetUp();
    state.deploy_webhook_limiter =
        std::make_shared<hv::RateLimiter>(hv::RateQuota{std::chrono::seconds(360), 10}, clock);
    halvenord::Key32 key{};
    key.fill(0x5a);
    state.master_key = std::make_shared<const halvenord::Key32>(key);
    serve();
  }

  Tenant tenant(const std::string& app_type = "php") {
    Tenant t;
    t.user = add_user();
    t.account = make_account(t.user);
    t.as = user_session(t.user);
    t.site = add_site(t.account, app_type);
    return t;
  }
  std::string add_site(const uuid& account, const std::string& app_type = "php") {
    const std::string id = text(random_id());
    exec(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES "
                     "('{}', '{}', 's{}', '{}', '/home/u/s', 'active')",
                     id, text(account), id.substr(0, 8), app_type));
    return id;
  }

  std::string mint(const Tenant& t) {
    Reply r = send(t.as, POST, "/me/sites/" + t.site + "/deploy-token");
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    return std::string(body_of(r).as_object().at("token").as_string());
  }

  // The webhook as the front forwards it (a client address of its own per call).
  Reply hook(const std::string& site, const std::string& token,
             std::optional<std::string> proto = std::string("https")) {
    Call c{POST, "/sites/" + site + "/deploy/" + token, {}, {}};
    if (proto) c.headers.emplace_back("x-forwarded-proto", *proto);
    return call(user_port(), c);
  }
  static std::string job_of(const Reply& r) {
    return r.status == 202 ? std::string(body_of(r).as_object().at("job_id").as_string()) : std::string();
  }
  std::string payload(const std::string& job) { return value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"); }
};

// ---- deploy tokens and the webhook ----

TEST_F(Deploys, MintUseRotateAndRevokeAToken) {
  const Tenant t = tenant();
  const std::string path = "/me/sites/" + t.site + "/deploy-token";

  Reply none = send(t.as, GET, path);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"deploy_url":null,"token_last4":null,"created_at":null,"last_used_at":null})");

  Reply minted = send(t.as, POST, path);
  ASSERT_EQ(minted.status, 201) << minted.body;
  const auto m = body_of(minted).as_object();
  const std::string token(m.at("token").as_string());
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(m.at("deploy_url").as_string(), "/sites/" + t.site + "/deploy/" + token);
  EXPECT_EQ(m.at("expires").as_string(), "never (rotate to invalidate)");
  // Only the digest of the token's text is kept.
  EXPECT_EQ(value("SELECT encode(token_hash_sha256, 'hex') FROM site_deploy_tokens WHERE site_id = '" + t.site + "'"),
            value("SELECT encode(sha256(convert_to('" + token + "', 'UTF8')), 'hex')"));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'site.deploy_token.mint' AND target_id = '" + t.site +
                  "' AND actor_user_id = '" + text(t.user) + "' AND details::text NOT LIKE '%" + token + "%'"),
            1);

  // The fixture's clock stands at 1,800,000,000 s: 2027-01-15 08:00:00 UTC, day 15.
  Reply shown = send(t.as, GET, path);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, R"({"deploy_url":"/sites/)" + t.site +
                            R"(/deploy/********","token_last4":"****","created_at":[2027,15,8,0,0,0,0,0,0],)"
                            R"("last_used_at":null})");

  ASSERT_EQ(send(t.as, PATCH, "/me/sites/" + t.site + "/git-config", R"({"deploy_branch":"release/v2"})").status, 204);
  EXPECT_EQ(hook(t.site, token, "http").status, 426);
  Reply used = hook(t.site, token);
  ASSERT_EQ(used.status, 202) << used.body;
  EXPECT_FALSE(body_of(send(t.as, GET, path)).as_object().at("last_used_at").is_null());
  EXPECT_EQ(payload(job_of(used)), R"({"branch": "release/v2", "site_id": ")" + t.site + R"(", "post_hook": null})");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'site.deploy.webhook' AND actor_user_id IS NULL "
                  "AND details->>'job_id' = '" + job_of(used) + "'"),
            1);

  // A new token, even within the same second, revokes the one it replaces.
  const std::string second = mint(t);
  EXPECT_NE(second, token);
  EXPECT_EQ(value("SELECT rotation_count || ' ' || (last_used_at IS NULL) FROM site_deploy_tokens WHERE site_id = '" +
                  t.site + "'"),
            "1 true");
  EXPECT_EQ(hook(t.site, token).status, 403);
  EXPECT_EQ(hook(t.site, second).status, 202);

  Reply revoked = send(t.as, DELETE, path);
  EXPECT_EQ(revoked.status, 204);
  EXPECT_TRUE(revoked.body.empty());
  EXPECT_EQ(hook(t.site, second).status, 404);
  EXPECT_EQ(send(t.as, GET, path).body, none.body);
  // Revoking nothing is still answered and recorded.
  EXPECT_EQ(send(t.as, DELETE, path).status, 204);
  EXPECT_EQ(audit_rows("site.deploy_token.revoke"), 2);
}

TEST_F(Deploys, AMintedTokenIsAnsweredEvenWhenItsAuditRowFails) {
  const Tenant t = tenant();
  const std::string path = "/me/sites/" + t.site + "/deploy-token";
  const std::string first = mint(t);
  exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'audit refused'; "
       "END $$; CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  // The new token replaces the first whatever happens to its audit row, so it must be shown.
  Reply minted = send(t.as, POST, path);
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string second(body_of(minted).as_object().at("token").as_string());
  EXPECT_EQ(value("SELECT rotation_count FROM site_deploy_tokens WHERE site_id = '" + t.site + "'"), "1");
  // A revoke and its audit row go together: neither happens.
  Reply revoked = send(t.as, DELETE, path);
  EXPECT_EQ(revoked.status, 500);
  EXPECT_TRUE(problem_detail(revoked).starts_with("internal: audit: ")) << revoked.body;
  exec("DROP TRIGGER refuse_audit ON audit_log");
  EXPECT_EQ(hook(t.site, first).status, 403);
  EXPECT_EQ(hook(t.site, second).status, 202);
}

TEST_F(Deploys, TokenRoutesOnlyReachTheCallersSites) {
  const Tenant t = tenant(), other = tenant();
  for (const Method m : {GET, POST, DELETE}) {
    for (const std::string& site : {other.site, text(random_id())}) {
      Reply r = send(t.as, m, "/me/sites/" + site + "/deploy-token");
      EXPECT_EQ(r.status, 404) << r.body;
    }
    EXPECT_EQ(send(t.as, m, "/me/sites/not-a-uuid/deploy-token").status, 400);
  }
  EXPECT_EQ(count("SELECT count(*) FROM site_deploy_tokens"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(Deploys, WebhookAnswersInItsOrder) {
  const Tenant t = tenant();
  const std::string token = mint(t);
  const Tenant bare = tenant();  // a site without a token
  struct Case {
    std::string name, site, token;
    std::optional<std::string> proto;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"no forwarded proto", t.site, token, std::nullopt, 426, "upgrade required"},
      {"plain http", t.site, token, "http", 426, "upgrade required"},
      {"upper case", t.site, token, "HTTPS", 426, "upgrade required"},
      {"two values", t.site, token, "https, https", 426, "upgrade required"},
      {"empty", t.site, token, "", 426, "upgrade required"},
      {"site without a token", bare.site, token, "https", 404, "not found"},
      {"no such site", text(random_id()), token, "https", 404, "not found"},
      {"wrong token", t.site, token.substr(0, 42) + (token.back() == 'A' ? "B" : "A"), "https", 403,
       "forbidden: invalid token"},
      {"empty-looking token", t.site, "x", "https", 403, "forbidden: invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = hook(c.site, c.token, c.proto);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(hook("not-a-uuid", token).status, 400);
  EXPECT_EQ(call(user_port(), Call{GET, "/sites/" + t.site + "/deploy/" + token, {{"x-forwarded-proto", "https"}}, {}})
                .status,
            405);
  // None of them used the token or queued anything.
  EXPECT_EQ(value("SELECT (last_used_at IS NULL)::text FROM site_deploy_tokens WHERE site_id = '" + t.site + "'"),
            "true");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(Deploys, AWrongTokenWaitsAndSpendsNoQuota) {
  const Tenant t = tenant();
  const std::string token = mint(t);
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    Reply r = hook(t.site, "guess" + std::to_string(i));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_EQ(r.status, 403);
  }
  // The site's ten are all still there.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hook(t.site, token).status, 202) << i;
}

TEST_F(Deploys, TheSitesLimiterRefusesTheEleventhUntilACellComesBack) {
  const Tenant t = tenant(), other = tenant();
  const std::string token = mint(t), other_token = mint(other);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(hook(t.site, token).status, 202) << i;
  Reply limited = hook(t.site, token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(problem_detail(limited), "rate limited: retry after 3600s");
  EXPECT_EQ(hook(other.site, other_token).status, 202);
  clock->set(clock->now() + std::chrono::seconds(360));
  EXPECT_EQ(hook(t.site, token).status, 202);
  EXPECT_EQ(hook(t.site, token).status, 429);
}

TEST_F(Deploys, APushJoinsAPendingDeployOfItsBranchOnly) {
  const Tenant t = tenant();
  const std::string token = mint(t);
  // No branch set: "main".
  const std::string first = job_of(hook(t.site, token));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(payload(first), R"({"branch": "main", "site_id": ")" + t.site + R"(", "post_hook": null})");
  EXPECT_EQ(job_of(hook(t.site, token)), first);

  // Once it runs, a push is a deploy of its own.
  exec("UPDATE jobs SET status = 'running' WHERE id = '" + first + "'");
  const std::string second = job_of(hook(t.site, token));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(job_of(hook(t.site, token)), second);

  // Another branch does not join the pending deploy of the first.
  ASSERT_EQ(send(t.as, PATCH, "/me/sites/" + t.site + "/git-config", R"({"deploy_branch":"dev"})").status, 204);
  const std::string third = job_of(hook(t.site, token));
  EXPECT_NE(third, second);
  EXPECT_NE(payload(third).find(R"("branch": "dev")"), std::string::npos) << payload(third);

  exec("UPDATE jobs SET status = 'succeeded'");
  const std::string fourth = job_of(hook(t.site, token));
  EXPECT_NE(fourth, third);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'deploy_site'"), 4);
  // Each call is recorded under the job it was answered with.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log a JOIN jobs j ON j.correlation_id = a.correlation_id "
                  "WHERE a.action = 'site.deploy.webhook' AND a.details->>'job_id' = j.id::text"),
            6);
}

TEST_F(Deploys, TheWebhookRefusesWhatTheSuspensionGateRefuses) {
  struct Case {
    std::string status, suspended_until, detail;
  };
  const std::vector<Case> cases{
      {"suspended", "NULL", "forbidden: account suspended by administrator"},
      {"terminating", "NULL", "forbidden: account suspended by administrator"},
      {"terminated", "NULL", "forbidden: account suspended by administrator"},
      {"active", "'2027-01-15 09:00:00+00'", "forbidden: account temporarily suspended (resource limit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.suspended_until);
    const Tenant t = tenant();
    const std::string token = mint(t);
    exec("UPDATE hosting_accounts SET status = '" + c.status + "', suspended_until = " + c.suspended_until +
         " WHERE id = '" + text(t.account) + "'");
    Reply r = hook(t.site, token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  // A soft suspension that has ended lets it through.
  const Tenant t = tenant();
  const std::string token = mint(t);
  exec("UPDATE hosting_accounts SET suspended_until = '2027-01-15 07:00:00+00' WHERE id = '" + text(t.account) + "'");
  EXPECT_EQ(hook(t.site, token).status, 202);
}

TEST_F(Deploys, TheRequestLogOfAWebhookCallHoldsNoToken) {
  const Tenant t = tenant();
  const std::string token = mint(t);
  const auto filter = hv::log::parse_filter("info,halvenord::http=debug");
  ASSERT_TRUE(filter);
  hv::log::init(*filter);
  testing::internal::CaptureStdout();
  const Reply ok = hook(t.site, token);
  const Reply wrong = hook(t.site, token + "x");
  const std::string out = testing::internal::GetCapturedStdout();
  hv::log::init(hv::log::Filter{});
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(out.find("/sites/{id}/deploy/{token}"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << out;
}

// ---- manual deploys ----

TEST_F(Deploys, EachDeployRequestIsAJobOfItsOwn) {
  const Tenant t = tenant(), other = tenant();
  const std::string path = "/sites/" + t.site + "/deploy";
  Reply refused = send(t.as, POST, path);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(problem_detail(refused), "input validation: git_remote_url: no git remote configured for this site");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(audit_rows("site.deploy.requested"), 0);

  ASSERT_EQ(send(t.as, PATCH, "/me/sites/" + t.site + "/git-config",
                 R"({"git_remote_url":"https://git.example.test/app.git","deploy_post_hook":""})")
                .status,
            204);
  const std::string a = job_of(send(t.as, POST, path, R"({"ignored":true})"));
  const std::string b = job_of(send(t.as, POST, path));
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  // No branch stored: "main"; an empty hook stays empty.
  EXPECT_EQ(payload(b), R"({"branch": "main", "site_id": ")" + t.site + R"(", "post_hook": ""})");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log a JOIN jobs j ON j.correlation_id = a.correlation_id "
                  "WHERE a.action = 'site.deploy.requested' AND a.details->>'branch' = 'main' AND a.actor_user_id = '" +
                  text(t.user) + "'"),
            2);

  for (const std::string& site : {other.site, text(random_id())}) {
    Reply r = send(t.as, POST, "/sites/" + site + "/deploy");
    EXPECT_EQ(r.status, 404) << r.body;
  }
}

// ---- Git settings ----

TEST_F(Deploys, GitSettingsAreHeldToTheirRulesOnBothTrees) {
  const Tenant t = tenant();
  const uuid admin = add_user("admin");
  const As admin_as = admin_session(admin);
  struct Case {
    std::string body;
    std::string field;  // empty: accepted
    std::string message = {};
  };
  const std::string https = "https://git.example.test/";
  const std::vector<Case> cases{
      {R"({"git_remote_url":"https://git.example.test/team/app.git"})", ""},
      {R"({"git_remote_url":"https://user:pw@git.example.test:8443/app"})", ""},
      {R"({"git_remote_url":"git@git.example.test:team/app.git"})", ""},
      {R"({"git_remote_url":")" + https + std::string(2048 - https.size(), 'a') + R"("})", ""},
      {R"({"git_remote_url":")" + https + std::string(2049 - https.size(), 'a') + R"("})", "git_remote_url", "too long"},
      {R"({"git_remote_url":"http://git.example.test/app"})", "git_remote_url", "must be https:// or git@"},
      {R"({"git_remote_url":"HTTPS://git.example.test/app"})", "git_remote_url", "must be https:// or git@"},
      {R"({"git_remote_url":"ssh://git@git.example.test/app"})", "git_remote_url", "must be https:// or git@"},
      {R"({"git_remote_url":""})", "git_remote_url", "must be https:// or git@"},
      {R"({"git_remote_url":"https://git.example.test/a b"})", "git_remote_url"},
      {R"({"git_remote_url":"https://git.example.test/app\r\nx"})", "git_remote_url"},
      {R"({"git_remote_url":"https://-uupload-pack=touch/x"})", "git_remote_url"},
      {R"({"git_remote_url":"git@-oProxyCommand=x:app"})", "git_remote_url"},
      {R"({"deploy_branch":"release/v1.2_rc-3"})", ""},
      {R"({"deploy_branch":")" + std::string(128, 'b') + R"("})", ""},
      {R"({"deploy_branch":")" + std::string(129, 'b') + R"("})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":""})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a b"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a~1"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"br\u00e4nch"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"main\n"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"-main"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a..b"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a//b"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a/"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a.lock"})", "deploy_branch", "invalid characters"},
      // What `git check-ref-format --branch` refuses.
      {R"({"deploy_branch":".x"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a/.x"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"x."})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"/main"})", "deploy_branch", "invalid characters"},
      {R"({"deploy_branch":"a.lock/b"})", "deploy_branch", "invalid characters"},
      {R"({"git_remote_url":"https://git.example.test:65535/app"})", ""},
      {R"({"git_remote_url":"https://git.example.test:99999/app"})", "git_remote_url"},
      {R"({"git_remote_url":"https://git.example.test:0/app"})", "git_remote_url"},
      {R"({"deploy_post_hook":")" + std::string(1024, 'h') + R"("})", ""},
      {R"({"deploy_post_hook":")" + std::string(1025, 'h') + R"("})", "deploy_post_hook", "too long"},
      {R"({"deploy_post_hook":")" + [] { std::string s; for (int i = 0; i < 600; ++i) s += "\u00e9"; return s; }() +
           R"("})",
       "deploy_post_hook", "too long"},
      {R"({"deploy_post_hook":"npm ci\nnpm run build"})", ""},
      // The remote's refusal comes first.
      {R"({"git_remote_url":"ftp://x","deploy_branch":"a b"})", "git_remote_url", "must be https:// or git@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    Reply by_owner = send(t.as, PATCH, "/me/sites/" + t.site + "/git-config", c.body);
    Reply by_admin =
        send_admin(admin_as, PATCH, "/accounts/" + text(t.account) + "/sites/" + t.site + "/git-config", c.body);
    for (const Reply* r : {&by_owner, &by_admin}) {
      if (c.field.empty()) {
        EXPECT_EQ(r->status, 204) << r->body;
        continue;
      }
      EXPECT_EQ(r->status, 422) << r->body;
      EXPECT_TRUE(problem_detail(*r).starts_with("input validation: " + c.field + ": " + c.message)) << r->body;
    }
  }
}

TEST_F(Deploys, GitSettingsChangeOnlyWhatIsSentAndRecordTheRemoteRedacted) {
  const Tenant t = tenant(), other = tenant();
  const std::string path = "/me/sites/" + t.site + "/git-config";
  ASSERT_EQ(send(t.as, PATCH, path,
                 R"({"git_remote_url":"https://deploy:s3cret@git.example.test/app.git","deploy_branch":"main",)"
                 R"("deploy_post_hook":"make"})")
                .status,
            204);
  ASSERT_EQ(send(t.as, PATCH, path, R"({"deploy_branch":"dev","git_remote_url":null})").status, 204);
  ASSERT_EQ(send(t.as, PATCH, path, "{}").status, 204);
  // The remote's user information is kept apart from it, sealed: the URL stored (and read back)
  // is without it.
  EXPECT_EQ(value("SELECT git_remote_url || ' ' || deploy_branch || ' ' || deploy_post_hook FROM sites WHERE id = '" +
                  t.site + "'"),
            "https://git.example.test/app.git dev make");
  const std::string sealed_hex = value("SELECT encode(git_remote_credentials, 'hex') FROM sites WHERE id = '" + t.site + "'");
  std::vector<std::uint8_t> sealed;
  for (std::size_t i = 0; i + 1 < sealed_hex.size(); i += 2)
    sealed.push_back(static_cast<std::uint8_t>(std::stoul(sealed_hex.substr(i, 2), nullptr, 16)));
  auto opened = halvenord::secretbox::open(*state.master_key, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "deploy:s3cret");
  EXPECT_EQ(sealed_hex.find("733363726574"), std::string::npos);  // "s3cret" is nowhere in the clear
  EXPECT_EQ(value("SELECT string_agg(details::text, ' | ' ORDER BY id) FROM audit_log WHERE action = "
                  "'site.git_config.patch'"),
            R"({"deploy_branch": "main", "git_remote_url": "https://***@git.example.test/app.git", )"
            R"("deploy_post_hook_sha256": "d05aa2a15fb3c40efeeb03bec445393f00074484cf01c8fb2da90ca6695a5531"} | )"
            R"({"deploy_branch": "dev", "git_remote_url": null, "deploy_post_hook_sha256": null} | )"
            R"({"deploy_branch": null, "git_remote_url": null, "deploy_post_hook_sha256": null})");

  // A remote without user information leaves none behind.
  ASSERT_EQ(send(t.as, PATCH, path, R"({"git_remote_url":"https://git.example.test/other.git"})").status, 204);
  EXPECT_EQ(value("SELECT git_remote_url || ' ' || (git_remote_credentials IS NULL) FROM sites WHERE id = '" + t.site + "'"),
            "https://git.example.test/other.git true");

  // Another user's site: a bad body is told about the body, a good one is not found.
  EXPECT_EQ(send(t.as, PATCH, "/me/sites/" + other.site + "/git-config", R"({"deploy_branch":"a b"})").status, 422);
  EXPECT_EQ(send(t.as, PATCH, "/me/sites/" + other.site + "/git-config", R"({"deploy_branch":"x"})").status, 404);
  EXPECT_EQ(value("SELECT coalesce(deploy_branch, 'none') FROM sites WHERE id = '" + other.site + "'"), "none");
}

// ---- WordPress ----

std::string install_body(const std::string& password = "correct horse", const std::string& title = "My blog",
                         const std::string& user = "admin", const std::string& email = "wp@example.test") {
  boost::json::object o;
  o["site_title"] = title;
  o["admin_username"] = user;
  o["admin_email"] = email;
  o["admin_password"] = password;
  return boost::json::serialize(o);
}

TEST_F(Deploys, WordPressStatusAndOneInstallAtATime) {
  const Tenant t = tenant();
  const std::string base = "/me/sites/" + t.site + "/wordpress";
  EXPECT_EQ(send(t.as, GET, base).body, R"({"installed":false,"installed_at":null,"version":null})");

  const std::string password = "pa\u00dfword-n0t-in-clear";
  Reply installed = send(t.as, POST, base + "/install", install_body(password));
  ASSERT_EQ(installed.status, 202) << installed.body;
  const std::string job = job_of(installed);
  // The password is only ever stored sealed.
  const std::string stored = payload(job);
  EXPECT_EQ(stored.find(password), std::string::npos) << stored;
  EXPECT_EQ(stored.find("\"admin_password\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"admin_password_sealed\""), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("site_title": "My blog")"), std::string::npos) << stored;
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'wordpress.install.enqueue' AND details = "
                  "jsonb_build_object('job_id', '" + job + "', 'site_title', 'My blog') AND correlation_id = "
                  "(SELECT correlation_id FROM jobs WHERE id = '" + job + "')"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE details::text LIKE '%wp@example.test%'"), 0);

  // Pending, running, then installed: each refuses another install, whatever the document root
  // holds by then (the release's files), without asking the host.
  const fs::path docroot = local_helper->sandbox() / "root/home/u/s";
  fs::create_directories(docroot / "wp-admin");
  { std::ofstream(docroot / "index.php") << "<?php"; }
  local_helper->clear_received();
  const std::string busy = "conflict: WordPress is already installed or being installed on this site";
  for (const std::string& step : {std::string("UPDATE jobs SET status = 'pending'"),
                                  std::string("UPDATE jobs SET status = 'running'"),
                                  "UPDATE jobs SET status = 'succeeded'; UPDATE sites SET wordpress_installed_at = "
                                  "'2026-03-01 12:00:00.25+00', wordpress_version = '6.5.3' WHERE id = '" + t.site +
                                      "'"}) {
    exec(step);
    Reply again = send(t.as, POST, base + "/install", install_body());
    EXPECT_EQ(again.status, 409) << step;
    EXPECT_EQ(problem_detail(again), busy);
  }
  for (const auto& got : local_helper->received()) EXPECT_NE(got.verb, helper_client::Verb::FsReadDir);
  fs::remove_all(docroot / "wp-admin");
  fs::remove(docroot / "index.php");
  EXPECT_EQ(send(t.as, GET, base).body,
            R"({"installed":true,"installed_at":"2026-03-01T12:00:00.25Z","version":"6.5.3"})");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);

  // A failed install leaves the way open.
  const Tenant u = tenant();
  ASSERT_EQ(send(u.as, POST, "/me/sites/" + u.site + "/wordpress/install", install_body()).status, 202);
  exec("UPDATE jobs SET status = 'failed' WHERE payload->>'site_id' = '" + u.site + "'");
  EXPECT_EQ(send(u.as, POST, "/me/sites/" + u.site + "/wordpress/install", install_body()).status, 202);
}

// A document root that holds a file the release would bring (or a configuration) is refused
// before any job is queued, and nothing in it changes; other files of the site are no clash.
TEST_F(Deploys, WordPressIsNotQueuedOverTheSitesOwnFiles) {
  const Tenant t = tenant();
  const fs::path docroot = local_helper->sandbox() / "root/home/u/s";
  fs::create_directories(docroot);
  { std::ofstream(docroot / "notes.txt") << "mine"; }
  const std::string base = "/me/sites/" + t.site + "/wordpress/install";
  const struct {
    std::vector<std::string> present;
    int status;
    std::string detail;
  } cases[] = {
      {{"index.php", "wp-config.php"}, 409,
       "conflict: the document root already holds index.php, wp-config.php: move them away before installing "
       "WordPress"},
      {{"wp-content"}, 409,
       "conflict: the document root already holds wp-content: move them away before installing WordPress"},
      {{}, 202, ""},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.present) std::ofstream(docroot / name) << "the site's own " << name;
    const Reply r = send(t.as, POST, base, install_body());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail) << r.body;
    if (c.status == 409) EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
    for (const auto& name : c.present) {
      std::ifstream in(docroot / name);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the site's own " + name);
      fs::remove(docroot / name);
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'wordpress.install.enqueue'"), 1);
}

TEST_F(Deploys, WordPressFieldsAndSitesAreChecked) {
  const Tenant t = tenant(), other = tenant(), node = tenant("node");
  struct Case {
    std::string body, field, message;
  };
  const std::vector<Case> cases{
      {install_body("1234567"), "admin_password", "must be >= 8 chars"},
      // Four characters of two bytes each: eight bytes, four characters.
      {install_body("\u00e9\u00e9\u00e9\u00e9"), "admin_password", "must be >= 8 chars"},
      {install_body("correct horse", "two\nlines"), "site_title", ""},
      {install_body("correct horse", "My blog", ""), "admin_username", ""},
      {install_body("correct horse", "My blog", std::string(61, 'a')), "admin_username", ""},
      {install_body("correct horse", "My blog", "ad;min"), "admin_username", ""},
      {install_body("correct horse", "My blog", "--admin\n"), "admin_username", ""},
      {install_body("correct horse", "My blog", "admin", ""), "admin_email", "must not be empty"},
      {install_body("correct horse", "My blog", "admin", "wp.example.test"), "admin_email", "must contain @"},
      {install_body("correct horse", "My blog", "admin", std::string(250, 'a') + "@x.te"), "admin_email", ""},
      {install_body("correct horse", "My blog", "admin", "a\"b@x.test"), "admin_email", "must be a plain address"},
      {install_body("correct horse", "My blog", "admin", "a'b@x.test"), "admin_email", "must be a plain address"},
      {install_body("correct horse", "My blog", "admin", "a@x.test\nBcc: b@y.test"), "admin_email",
       "must be a plain address"},
      {install_body("correct horse", "My blog", "admin", "--url=evil.test@x.test"), "admin_email",
       "must be a plain address"},
      {install_body("correct horse", "My blog", "admin", "a@x.test --url=evil.test"), "admin_email",
       "must be a plain address"},
      {install_body("correct horse", "My blog", "admin", "a@b@x.test"), "admin_email", "must be a plain address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 100));
    // Checked before the site is looked up: another user's site is told the same.
    for (const std::string& site : {t.site, other.site}) {
      Reply r = send(t.as, POST, "/me/sites/" + site + "/wordpress/install", c.body);
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_TRUE(problem_detail(r).starts_with("input validation: " + c.field + ": " + c.message)) << r.body;
    }
  }
  Reply missing = send(t.as, POST, "/me/sites/" + t.site + "/wordpress/install",
                       R"({"site_title":"t","admin_username":"u","admin_password":"12345678"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize the JSON body")) << missing.body;

  Reply not_php = send(node.as, POST, "/me/sites/" + node.site + "/wordpress/install", install_body());
  EXPECT_EQ(not_php.status, 422);
  EXPECT_EQ(problem_detail(not_php), "input validation: app_type: WordPress needs a php site");
  EXPECT_EQ(send(t.as, POST, "/me/sites/" + other.site + "/wordpress/install", install_body()).status, 404);
  EXPECT_EQ(send(t.as, GET, "/me/sites/" + other.site + "/wordpress").status, 404);
  // Eight characters, the shortest password taken.
  EXPECT_EQ(send(t.as, POST, "/me/sites/" + t.site + "/wordpress/install", install_body("12345678")).status, 202);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
}

// ---- the administrator's routes ----

TEST_F(Deploys, TheAdministratorWorksOnSitesOfTheAccountNamed) {
  const Tenant t = tenant(), other = tenant();
  const uuid admin = add_user("admin");
  const As as = admin_session(admin);
  const std::string site = "/accounts/" + text(t.account) + "/sites/" + t.site;
  const std::string elsewhere = "/accounts/" + text(t.account) + "/sites/" + other.site;

  Reply minted = send_admin(as, POST, site + "/deploy-token");
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string token(body_of(minted).as_object().at("token").as_string());
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(hook(t.site, token).status, 202);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.site.deploy_token.mint' AND details = "
                  "jsonb_build_object('account_id', '" + text(t.account) + "') AND actor_user_id = '" +
                  text(admin) + "'"),
            1);
  EXPECT_EQ(send_admin(as, DELETE, site + "/deploy-token").status, 204);
  EXPECT_EQ(hook(t.site, token).status, 404);
  EXPECT_EQ(audit_rows("admin.site.deploy_token.revoke"), 1);

  ASSERT_EQ(send_admin(as, PATCH, site + "/git-config", R"({"git_remote_url":"git@git.example.test:app"})").status,
            204);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.site.git_config.patch' AND "
                  "details->>'account_id' = '" + text(t.account) + "'"),
            1);

  Reply status = send_admin(as, GET, site + "/wordpress");
  EXPECT_EQ(status.body, R"({"installed":false,"installed_at":null,"version":null})");
  EXPECT_EQ(audit_rows("admin.wordpress.status.read"), 1);
  Reply installed = send_admin(as, POST, site + "/wordpress/install", install_body());
  ASSERT_EQ(installed.status, 202) << installed.body;
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.wordpress.install.enqueue' AND "
                  "details->>'account_id' = '" + text(t.account) + "' AND details->>'job_id' = '" +
                  job_of(installed) + "'"),
            1);
  EXPECT_EQ(send_admin(as, POST, site + "/wordpress/install", install_body()).status, 409);

  // A site outside the account named: 404 on every route, nothing written.
  const std::int64_t rows = count("SELECT count(*) FROM audit_log");
  for (const auto& [m, suffix, body] : std::vector<std::tuple<Method, std::string, std::string>>{
           {POST, "/deploy-token", ""},
           {DELETE, "/deploy-token", ""},
           {PATCH, "/git-config", R"({"deploy_branch":"x"})"},
           {GET, "/wordpress", ""},
           {POST, "/wordpress/install", install_body()}}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(send_admin(as, m, elsewhere + suffix, body).status, 404);
    EXPECT_EQ(send_admin(as, m, "/accounts/" + text(random_id()) + "/sites/" + t.site + suffix, body).status, 404);
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), rows);
  EXPECT_EQ(count("SELECT count(*) FROM site_deploy_tokens"), 0);

  // An administrator's API token cannot reach them, whatever its row says.
  const As token_as = UserFixture::token(admin, {"accounts.sites.write", "accounts.sites.read"});
  for (const auto& [m, suffix, body] : std::vector<std::tuple<Method, std::string, std::string>>{
           {POST, "/deploy-token", ""},
           {DELETE, "/deploy-token", ""},
           {PATCH, "/git-config", R"({"deploy_branch":"x"})"},
           {GET, "/wordpress", ""},
           {POST, "/wordpress/install", install_body()}}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(send_admin(token_as, m, site + suffix, body).status, 403);
  }
  // A hosting user's session is no administrator's.
  EXPECT_NE(send_admin(t.as, GET, site + "/wordpress").status, 200);
}

}  // namespace
}  // namespace usertest
