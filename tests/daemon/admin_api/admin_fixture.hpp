#pragma once
// Both applications on loopback over a fresh database, with the daemon's own request
// authentication: real sessions (cookie values made by the session store) and real API
// tokens, the roles 'admin' and 'hosting_user' seeded, and helpers that read rows back.
#include "../web/web_support.hpp"

#include "common/json.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace admintest {

namespace asio = boost::asio;
using boost::uuids::uuid;
using hv::test::web::Call;
using hv::test::web::problem_detail;
using hv::test::web::problem_slug;
using hv::test::web::random_id;
using hv::test::web::Reply;
using hv::test::web::text;

using hv::test::web::As;
using hv::test::web::nobody;

class AdminFixture : public hv::test::web::WebFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A user with the given role ("admin", "hosting_user", or "" for no role row).
  uuid add_user(const std::string& email, const std::string& role, const std::string& status = "active");
  // A signed-in admin session of `user` made on the admin listener (origin admin), or on the
  // user listener (origin user), sent as the admin listener's cookie with the CSRF pair.
  As admin_session(const uuid& user);
  As user_origin_session(const uuid& user);
  // A session of `user` on the user listener (origin user), sent as its cookie with the CSRF pair.
  As user_session(const uuid& user);
  // An API token of `user` with these scopes.
  As token(const uuid& user, std::vector<std::string> scopes);
  // An administrator and their session, for the tests that only need a caller.
  As admin();
  uuid admin_id{};

  // `target` below /api/admin/v1.
  Reply send(const As& who, http::Method method, const std::string& target, std::string body = {},
             std::optional<std::string> content_type = std::string("application/json"));
  // The request as sent, for the tests that send several at once.
  Call request(const As& who, http::Method method, const std::string& target, std::string body = {},
               std::optional<std::string> content_type = std::string("application/json"));

  // Sends the calls at once to `port` while the rows of `held` users (users, user_roles) are
  // locked from outside; lets go once every call waits on a lock, then gathers the answers.
  std::vector<Reply> race(std::uint16_t port, const std::vector<Call>& calls, const std::vector<uuid>& held);
  // The same with the locks that `lock_sql` takes (in one transaction from outside).
  std::vector<Reply> race(std::uint16_t port, const std::vector<Call>& calls, const std::vector<std::string>& lock_sql);

  // The first column of the first row as text ("" for none or NULL).
  std::string value(const std::string& query);
  std::int64_t count(const std::string& query);
  static boost::json::value body_of(const Reply& r);
};

}  // namespace admintest
