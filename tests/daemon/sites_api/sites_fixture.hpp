#pragma once
// The user application on loopback over a fresh database, for the site and domain routes: a
// stand-in authenticator (a session cookie "live:<uuid>", or "Bearer pat:<uuid>:<scope>,..."
// for an API token with those scopes), the CSRF pair a browser sends, a scripted DNS verifier,
// and helpers that read rows back.
#include "../web/web_support.hpp"

#include "common/json.hpp"
#include "daemon/dns_verify.hpp"
#include "daemon/platform.hpp"
#include "pg/pool.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sitestest {

namespace asio = boost::asio;
using hv::test::web::Call;
using hv::test::web::Reply;
using hv::test::web::random_id;
using hv::test::web::text;
using boost::uuids::uuid;

inline constexpr std::string_view panel_host = "panel.example.test";

// Answers each name as told; a name it was told nothing about has no record.
class ScriptedVerifier final : public halvenord::DnsVerifier {
 public:
  void answer(const std::string& name, hv::Result<std::vector<std::string>, std::string> result) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(name, std::move(result));
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  asio::awaitable<halvenord::TxtResult> lookup_txt(std::string name) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(name);
    auto it = answers_.find(name);
    if (it == answers_.end()) co_return std::unexpected(halvenord::DnsVerifyError::not_found());
    if (!it->second) co_return std::unexpected(halvenord::DnsVerifyError::other(it->second.error()));
    co_return *it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, hv::Result<std::vector<std::string>, std::string>> answers_;
  std::vector<std::string> asked_;
};

// Who sends a request.
struct As {
  enum class Kind { nobody, session, session_without_csrf, token } kind = Kind::session;
  uuid user{};
  std::string scopes;  // token: comma-separated
};
inline As session(const uuid& user) { return {As::Kind::session, user, {}}; }
inline As token(const uuid& user, std::string scopes) { return {As::Kind::token, user, std::move(scopes)}; }
inline As nobody() { return {As::Kind::nobody, {}, {}}; }

class SitesFixture : public hv::test::web::WebFixture {
 protected:
  std::shared_ptr<ScriptedVerifier> dns = std::make_shared<ScriptedVerifier>();

  void SetUp() override;
  void TearDown() override;

  // `target` below /api/user/v1, or a whole path beginning "/api/".
  Reply send(const As& who, http::Method method, const std::string& target, std::string body = {},
             std::optional<std::string> content_type = std::string("application/json"));

  // A user with a hosting account (home /home/u); returns the user id.
  uuid make_owner(uuid* account = nullptr);
  // A site row as the creation route stores it (status 'active').
  uuid add_site(const uuid& account, const std::string& slug, const std::string& app_type = "php");
  uuid add_domain(const uuid& site, const std::string& name, bool primary = false,
                  const std::string& created_at_sql = "now()");

  // The first column of the first row as text ("" for none or NULL).
  std::string value(const std::string& query);
  std::int64_t count(const std::string& query);
  // The JSON body of a reply (null when it is none).
  static boost::json::value body_of(const Reply& r);
};

}  // namespace sitestest
