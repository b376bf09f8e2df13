#pragma once
// Both applications on loopback over a fresh database with the daemon's own request
// authentication (real sessions and API tokens), and the helpers SSH-key changes reach: a
// development helper for the panel's own host and one for a second host. The router hands out
// the second host's client for accounts marked remote, and answers an error for accounts marked
// unroutable, as a router does for a host it cannot reach.
#include "../web/web_support.hpp"

#include "common/json.hpp"
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"

#include <boost/json/value.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace usertest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::uuids::uuid;
using hv::test::web::Call;
using hv::test::web::problem_detail;
using hv::test::web::problem_slug;
using hv::test::web::random_id;
using hv::test::web::Reply;
using hv::test::web::text;

using hv::test::web::As;
using hv::test::web::nobody;

class StubRouter final : public helper_client::HostRouter {
 public:
  StubRouter(std::shared_ptr<helper_client::HelperClient> local, std::shared_ptr<helper_client::HelperClient> remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  void mark_remote(const uuid& account);
  void mark_unroutable(const uuid& account);
  std::vector<uuid> asked() const;

  asio::awaitable<ClientResult> client_for_host(std::optional<uuid> host_id) override;
  asio::awaitable<ClientResult> host_for_account(uuid account_id) override;
  asio::awaitable<std::vector<helper_client::PingOutcome>> ping_all() override;
  void pin_certificate(uuid, std::string) override {}

 private:
  std::shared_ptr<helper_client::HelperClient> local_, remote_;
  mutable std::mutex mutex_;
  std::set<uuid> remote_accounts_, unroutable_;
  std::vector<uuid> asked_;
};

class UserFixture : public hv::test::web::WebFixture {
 protected:
  fs::path dir;
  std::shared_ptr<dev_helper::DevHelper> local_helper, remote_helper;
  std::shared_ptr<StubRouter> router;
  // The options of the local helper (set before SetUp).
  dev_helper::DevHelperOptions local_options;
  // The options of the local helper's client (set before SetUp).
  helper_client::LocalClientOptions local_client_options;

  void SetUp() override;
  void TearDown() override;

  uuid add_user(const std::string& role = "hosting_user", const std::string& status = "active");
  // A session of `user` made on the user (or admin) listener, with the CSRF pair.
  As user_session(const uuid& user);
  As admin_session(const uuid& user);
  // The session's id (the row of the cookie's token).
  uuid session_id(const As& who);
  // An API token of `user` with these scopes (stored as the creation route stores one).
  As token(const uuid& user, std::vector<std::string> scopes, const std::string& expires_at_sql = "NULL",
           uuid* id = nullptr);

  // `target` below /api/user/v1 (admin: /api/admin/v1), or a whole path beginning "/api/".
  Reply send(const As& who, http::Method method, const std::string& target, std::string body = {});
  Reply send_admin(const As& who, http::Method method, const std::string& target, std::string body = {});

  // Serves the routes on a pool of their own of four connections whose acquire gives up after
  // five seconds (only when the pool is taken): a route that keeps connections while it waits
  // shows as time-outs there. The pool is also the state's.
  std::shared_ptr<pg::Pool> serve_on_small_pool();

  std::string value(const std::string& query);
  std::int64_t count(const std::string& query);
  static boost::json::value body_of(const Reply& r);
  std::int64_t audit_rows(const std::string& action);

 private:
  Call request(const As& who, http::Method method, std::string target, std::string body);
};

// A key made by ssh-keygen: the public key line, its parts and ssh-keygen's SHA-256 digest in
// hexadecimal.
struct Keygen {
  std::string type, blob, line;
  std::string fingerprint_hex;
};
// `type`: "ed25519", "ecdsa" (256 bits) or "rsa"; `bits` for rsa.
Keygen keygen(const std::string& type, int bits = 0, const std::string& comment = "me@example.test");

}  // namespace usertest
