// WordPress installs on a site of an account, as the administrator asks for them: two requests
// that meet at the site's row give one job and one refusal, never two installs.
#include "admin_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace admintest {
namespace {

class AdminWordpress : public AdminFixture {
 protected:
  // The fixed key goes into the state after the base set-up and before serve() is called, so
  // whatever serve() takes from the state already includes it.
  void SetUp() override {
    AdminFixture::SetUp();
    halvenord::Key32 key{};
    key.fill(0x21);
    state.master_key = std::make_shared<const halvenord::Key32>(key);
    serve();
  }
};

TEST_F(AdminWordpress, TwoInstallsThatMeetGiveOneJob) {
  const As as = admin();
  const uuid owner = add_user("owner@example.test", "hosting_user");
  const uuid account = make_account(owner);
  const std::string site = text(random_id());
  exec(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES "
                   "('{}', '{}', 'blog', 'php', '/home/u/blog', 'active')",
                   site, text(account)));
  const std::string body =
      R"({"site_title":"Blog","admin_username":"admin","admin_email":"wp@example.test","admin_password":"long enough"})";
  const Call install = request(as, http::Method::post,
                               "/accounts/" + text(account) + "/sites/" + site + "/wordpress/install", body);
  // Both entries are copies of the same Call, so they name the same site and carry the same body.
  // The extra statement takes a row lock on that site with FOR UPDATE, and a transaction that
  // wants to lock or change the row has to wait until the lock is released.
  const auto replies =
      race(admin_port(), {install, install}, std::vector<std::string>{"SELECT 1 FROM sites WHERE id = '" + site + "' FOR UPDATE"});
  std::vector<int> statuses;
  for (const auto& r : replies) statuses.push_back(r.status);
  // Either request may win, so the replies can arrive as 409, 202. Sorting makes the comparison
  // independent of which one came first.
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
  // Neither count is narrowed to this site, so a row of the same kind from anywhere else in the
  // database would raise it above one. The audit count also shows that the refused request leaves
  // no enqueue entry.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'wordpress_install'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.wordpress.install.enqueue'"), 1);
}

// The administrator's install counts the password's bytes: eight bytes pass however few
// characters they make, seven do not.
TEST_F(AdminWordpress, ThePasswordIsCountedInBytes) {
  const As as = admin();
  const uuid account = make_account(add_user("bytes@example.test", "hosting_user"));
  struct Case {
    std::string password;
    int status;
  };
  // In UTF-8 the first letter takes two bytes and the euro sign three. The second case is
  // therefore 3 + 3 + 1 + 1 = 8 bytes and passes, the third 2 + 2 + 2 + 1 = 7 and fails. The last
  // case has seven characters of one byte each.
  const std::vector<Case> cases{
      {"\u00e9\u00e9\u00e9\u00e9", 202},    // 4 characters, 8 bytes
      {"\u20ac\u20acab", 202},                 // 4 characters, 8 bytes
      {"\u00e9\u00e9\u00e9a", 422},           // 4 characters, 7 bytes
      {"seven77", 422},
  };
  // Numbers the sites blog0 to blog3. Each case installs on a site of its own, so an install
  // accepted earlier cannot turn a later answer into a conflict.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string site = text(random_id());
    exec(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES "
                     "('{}', '{}', 'blog{}', 'php', '/home/u/blog{}', 'active')",
                     site, text(account), n, n));
    ++n;
    // The password is spliced into the JSON without escaping, so a new case must not contain a
    // quote or a backslash.
    const std::string body = R"({"site_title":"Blog","admin_username":"admin","admin_email":"wp@example.test",)"
                             R"("admin_password":")" + c.password + R"("})";
    const Reply r = send(as, http::Method::post, "/accounts/" + text(account) + "/sites/" + site + "/wordpress/install", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) EXPECT_EQ(problem_detail(r), "input validation: admin_password: must be >= 8 chars");
  }
}

}  // namespace
}  // namespace admintest
