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
  const auto replies =
      race(admin_port(), {install, install}, std::vector<std::string>{"SELECT 1 FROM sites WHERE id = '" + site + "' FOR UPDATE"});
  std::vector<int> statuses;
  for (const auto& r : replies) statuses.push_back(r.status);
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'wordpress_install'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.wordpress.install.enqueue'"), 1);
}

}  // namespace
}  // namespace admintest
