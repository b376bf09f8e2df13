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
#include "pg/rows.hpp"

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

namespace api_token {
// Whether a token's name is empty once Unicode white space is removed from both ends.
bool name_is_blank(std::string_view name);
}  // namespace api_token

// A token just made: its text, shown to its owner once and never stored, and its row.
struct CreatedApiToken {
  std::string token;
  ApiTokenRecord record;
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

// A token row as read by a lookup that selects the nine columns by their names (callers that
// read more of the same row in one statement). Db when a column does not decode.
hv::Result<ApiTokenRecord, AuthError> decode_api_token(const pg::Row& row);

class ApiTokenStore {
 public:
  ApiTokenStore(pg::Pool pool, std::shared_ptr<hv::Clock> clock);

  // The row whose token_hash equals `digest`, or nullopt. Db on a database failure.
  boost::asio::awaitable<hv::Result<std::optional<ApiTokenRecord>, AuthError>> find_by_digest(Sha256 digest) const;

  // last_used_at = `at` for the token `id`. Db on a database failure.
  boost::asio::awaitable<hv::Result<void, AuthError>> mark_used(boost::uuids::uuid id, hv::TimePoint at) const;

  // Every token of the user, newest first, revoked and expired ones included.
  boost::asio::awaitable<hv::Result<std::vector<ApiTokenSummary>, AuthError>> list(boost::uuids::uuid user_id) const;

  // A new token of the user: "hv_pat_" and 43 characters from the system random source,
  // stored as the SHA-256 of its whole text with a random id, created_at the clock's now, the
  // name as given (InputValidation "name" "must not be empty" when it is only white space),
  // the scopes in their order with duplicates, and the expiry (none: never). Internal when
  // the random source fails, Db on a database failure.
  boost::asio::awaitable<hv::Result<CreatedApiToken, AuthError>> create(boost::uuids::uuid user_id, std::string name,
                                                                        std::vector<std::string> scopes,
                                                                        std::optional<hv::TimePoint> expires_at) const;

  // Marks the token revoked at the clock's now; a token revoked before keeps its first time.
  // Db on a database failure. Callers check the token is the caller's first.
  boost::asio::awaitable<hv::Result<void, AuthError>> revoke(boost::uuids::uuid id) const;

  const pg::Pool& pool() const { return pool_; }
  const std::shared_ptr<hv::Clock>& clock() const { return clock_; }

 private:
  pg::Pool pool_;
  std::shared_ptr<hv::Clock> clock_;
};

}  // namespace auth
