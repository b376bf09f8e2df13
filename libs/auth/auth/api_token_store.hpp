#pragma once
// Personal API tokens as the daemon reads them from `api_tokens`.
//
// A token is "hv_pat_" followed by 43 characters; the table keeps only the SHA-256 of the
// whole text (prefix included) as 32 bytes in `token_hash`. Tokens are created and revoked
// by the profile routes; this store looks a presented token up, marks its use and lists a
// user's tokens. check_api_token is the acceptance test of a fetched row.
#include "auth/error.hpp"
#include "auth/token.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// Scope names a token can be granted, by the role of its owner. The required scope "*"
// means no particular scope and is never granted.
inline constexpr std::array<std::string_view, 8> kUserScopes = {
    "sites.read", "sites.write", "databases.read", "databases.write",
    "mail.read",  "mail.write",  "files.read",     "files.write"};
inline constexpr std::array<std::string_view, 6> kAdminScopes = {
    "accounts.read", "accounts.write", "domains.read", "domains.write", "system.read", "webhooks.manage"};
inline constexpr std::string_view kAnyScope = "*";

struct ApiTokenRecord {
  boost::uuids::uuid id{};
  boost::uuids::uuid user_id{};
  std::string name;
  std::vector<std::uint8_t> token_hash;  // 32 bytes as issued; any length as stored
  std::vector<std::string> scopes;
  std::optional<hv::TimePoint> last_used_at;
  std::optional<hv::TimePoint> revoked_at;
  hv::TimePoint created_at{};
  std::optional<hv::TimePoint> expires_at;  // none: never expires

  friend bool operator==(const ApiTokenRecord&, const ApiTokenRecord&) = default;
};

// A row of a user's token list; never holds the digest.
struct ApiTokenSummary {
  boost::uuids::uuid id{};
  std::string name;
  std::vector<std::string> scopes;
  std::optional<hv::TimePoint> last_used_at;
  std::optional<hv::TimePoint> revoked_at;
  hv::TimePoint created_at{};
  std::optional<hv::TimePoint> expires_at;

  friend bool operator==(const ApiTokenSummary&, const ApiTokenSummary&) = default;
};

// The acceptance test, first failure decides: the stored digest equals `presented_digest`
// (same length, every byte compared in constant time), the token is not revoked, its
// expiry (if any) is not before `now` (equal is still good), and `required_scope` is "*"
// or byte-for-byte one of its scopes. ApiTokenInvalid for the first three, and
// ApiTokenMissingScope with the required scope for the last. No input or output.
hv::Result<ApiTokenRecord, AuthError> check_api_token(ApiTokenRecord record,
                                                      std::span<const std::uint8_t> presented_digest,
                                                      std::string_view required_scope, hv::TimePoint now);

class ApiTokenStore {
 public:
  ApiTokenStore(pg::Pool pool, std::shared_ptr<hv::Clock> clock);

  // The row whose token_hash equals `digest`, or nullopt. Db on a database failure.
  boost::asio::awaitable<hv::Result<std::optional<ApiTokenRecord>, AuthError>> find_by_digest(Sha256 digest) const;

  // last_used_at = `at` for the token `id`. Db on a database failure.
  boost::asio::awaitable<hv::Result<void, AuthError>> mark_used(boost::uuids::uuid id, hv::TimePoint at) const;

  // Every token of the user, newest first, revoked and expired ones included.
  boost::asio::awaitable<hv::Result<std::vector<ApiTokenSummary>, AuthError>> list(boost::uuids::uuid user_id) const;

  const pg::Pool& pool() const { return pool_; }
  const std::shared_ptr<hv::Clock>& clock() const { return clock_; }

 private:
  pg::Pool pool_;
  std::shared_ptr<hv::Clock> clock_;
};

}  // namespace auth
