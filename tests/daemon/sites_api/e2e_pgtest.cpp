// One PHP site from its creation to its deletion, through the user listener, the real workers
// and the development helper (which installs a vhost only when nginx -t accepts it): creation
// followed on the job stream, a domain proven, attached and detached, directory listing and
// PHP version changed, the site deleted, and every job findable from its audit row.
#include "site_life.hpp"

#include "support/ws_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sitestest {
namespace {

using http::Method;
using namespace std::chrono_literals;

TEST_F(SiteLife, APhpSiteFromCreationToDeletion) {
  const uuid owner = make_owner();
  const As me = session(owner);

  // Created while no worker runs; its channel is opened so the stream sees the whole run.
  Reply created = send(me, Method::post, "/sites",
                       R"({"slug":"blog","app_type":"php","php_version":"8.2","initial_domain":"Blog.Example.org"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string site = member(created, "site_id");
  const std::string provision = member(created, "job_id");
  auto channel = hub->register_job(*halvenord::ids::parse_uuid(provision));

  Reply ticket = send(me, Method::post, "/api/public/v1/ws/token");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  const auto followed = hv::test::run_co(
      ioc,
      hv::test::ws_get(user_port(), "/api/user/v1/ws/jobs/" + provision + "?ticket=" + member(ticket, "ticket"), 64,
                       [this] { start_workers(); }),
      120s, 4);
  ASSERT_EQ(followed.status, 101) << followed.body;
  ASSERT_FALSE(followed.frames.empty());
  std::vector<std::string> kinds;
  for (const auto& f : followed.frames) kinds.emplace_back(hv::json::parse(f)->as_object().at("kind").as_string());
  EXPECT_EQ(kinds.front(), "started");
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_GE(std::ranges::count(kinds, "step_finished"), 2);
  EXPECT_EQ(hv::json::parse(followed.frames.back())->as_object().at("status").as_string(), "succeeded")
      << followed.frames.back();
  EXPECT_EQ(wait_for(provision), "succeeded") << job_error(provision);

  // The helper installed the vhost only after nginx -t accepted it.
  ASSERT_TRUE(fs::exists(vhost(site)));
  EXPECT_NE(slurp(vhost(site)).find("blog.example.org"), std::string::npos);
  EXPECT_EQ(member(send(me, Method::get, "/sites/" + site), "status"), "active");

  // A further name: proof, attach, and it is served.
  Reply init = send(me, Method::post, "/sites/" + site + "/domains/init", R"({"domain":"www.blog.example.org"})");
  ASSERT_EQ(init.status, 200) << init.body;
  dns->answer(member(init, "txt_record_name"), std::vector<std::string>{member(init, "expected_token")});
  Reply attached = send(me, Method::post, "/sites/" + site + "/domains", R"({"domain":"www.blog.example.org"})");
  ASSERT_EQ(attached.status, 202) << attached.body;
  EXPECT_EQ(wait_for(member(attached, "job_id")), "succeeded") << job_error(member(attached, "job_id"));
  EXPECT_NE(slurp(vhost(site)).find("www.blog.example.org"), std::string::npos);
  Reply names = send(me, Method::get, "/sites/" + site + "/domains");
  const auto listed = body_of(names);
  const auto& items = listed.as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << names.body;
  EXPECT_TRUE(items[1].as_object().at("verified_at").is_int64()) << names.body;
  const std::string www_id(items[1].as_object().at("id").as_string());

  // Detached: the vhost is written again without it.
  Reply detached = send(me, Method::delete_, "/sites/" + site + "/domains/" + www_id);
  ASSERT_EQ(detached.status, 200) << detached.body;
  EXPECT_EQ(wait_for(member(detached, "job_id")), "succeeded") << job_error(member(detached, "job_id"));
  EXPECT_EQ(slurp(vhost(site)).find("www.blog.example.org"), std::string::npos);
  EXPECT_NE(slurp(vhost(site)).find("blog.example.org"), std::string::npos);

  // Directory listing, then the PHP version.
  Reply listing = send(me, Method::patch, "/sites/" + site, R"({"autoindex":true})");
  ASSERT_EQ(listing.status, 202) << listing.body;
  EXPECT_EQ(wait_for(member(listing, "job_id")), "succeeded") << job_error(member(listing, "job_id"));
  EXPECT_NE(slurp(vhost(site)).find("autoindex on"), std::string::npos);
  Reply version = send(me, Method::patch, "/sites/" + site, R"({"php_version":83})");
  ASSERT_EQ(version.status, 202) << version.body;
  EXPECT_EQ(wait_for(member(version, "job_id")), "succeeded") << job_error(member(version, "job_id"));
  EXPECT_EQ(body_of(send(me, Method::get, "/sites/" + site)).as_object().at("php_version").as_string(), "8.3");
  EXPECT_NE(slurp(vhost(site)).find("php8.3-fpm"), std::string::npos);

  // Deleted: gone from the host and from the API.
  Reply deleted = send(me, Method::delete_, "/sites/" + site);
  ASSERT_EQ(deleted.status, 202) << deleted.body;
  EXPECT_EQ(wait_for(member(deleted, "job_id")), "succeeded") << job_error(member(deleted, "job_id"));
  EXPECT_FALSE(fs::exists(vhost(site)));
  EXPECT_EQ(send(me, Method::get, "/sites/" + site).status, 404);

  // Every job a route queued is found from an audit row of its owner.
  const std::vector<std::string> queued{provision,
                                        member(attached, "job_id"),
                                        member(detached, "job_id"),
                                        member(listing, "job_id"),
                                        member(version, "job_id"),
                                        member(deleted, "job_id")};
  for (const auto& job : queued) {
    EXPECT_EQ(count("SELECT 1 FROM jobs j JOIN audit_log a ON a.correlation_id = j.correlation_id WHERE j.id = '" +
                    job + "' AND a.actor_user_id = '" + text(owner) + "'"),
              1)
        << job;
  }
}

// A token of any scope follows the jobs its user's requests started: it mints a ticket on the
// user listener, follows the job to its end and reads it back; another user's job stays hidden,
// and the admin listener mints no ticket for a token.
TEST_F(SiteLife, AnApiTokenFollowsItsUsersJobToItsEnd) {
  const uuid owner = make_owner();
  Reply created = send(session(owner), Method::post, "/sites",
                       R"({"slug":"shop","app_type":"php","php_version":"8.2","initial_domain":"shop.example.org"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string job = member(created, "job_id");
  auto channel = hub->register_job(*halvenord::ids::parse_uuid(job));

  const As reader = token(owner, "files.read");
  Reply ticket = send(reader, Method::post, "/api/public/v1/ws/token");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  const auto followed = hv::test::run_co(
      ioc,
      hv::test::ws_get(user_port(), "/api/user/v1/ws/jobs/" + job + "?ticket=" + member(ticket, "ticket"), 64,
                       [this] { start_workers(); }),
      120s, 4);
  ASSERT_EQ(followed.status, 101) << followed.body;
  ASSERT_FALSE(followed.frames.empty());
  EXPECT_EQ(hv::json::parse(followed.frames.back())->as_object().at("status").as_string(), "succeeded")
      << followed.frames.back();
  EXPECT_EQ(wait_for(job), "succeeded") << job_error(job);
  Reply looked_up = send(reader, Method::get, "/jobs/" + job);
  ASSERT_EQ(looked_up.status, 200) << looked_up.body;
  EXPECT_EQ(member(looked_up, "status"), "succeeded");
  EXPECT_EQ(member(looked_up, "kind"), "provision_site");

  // Another user's token: not found, and its ticket cannot follow the job either.
  const uuid stranger = make_owner();
  Reply hidden = send(token(stranger, "sites.read"), Method::get, "/jobs/" + job);
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  Reply their_ticket = send(token(stranger, "sites.read"), Method::post, "/api/public/v1/ws/token");
  ASSERT_EQ(their_ticket.status, 200) << their_ticket.body;
  const auto refused = hv::test::run_co(
      ioc, hv::test::ws_get(user_port(), "/api/user/v1/ws/jobs/" + job + "?ticket=" + member(their_ticket, "ticket"), 4,
                            {}),
      60s, 4);
  EXPECT_EQ(refused.status, 404) << refused.body;

  // The admin listener mints for sessions only.
  Call on_admin{Method::post, "/api/public/v1/ws/token",
                {{"authorization", "Bearer pat:" + text(owner) + ":files.read"}}, {}};
  EXPECT_EQ(call(admin_port(), on_admin).status, 401);
}

}  // namespace
}  // namespace sitestest
