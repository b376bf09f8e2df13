#pragma once
// The mailboxes of the caller's hosting account (user tree, mail.read / mail.write):
//   GET    /me/mail/mailboxes        every mailbox, newest first
//   POST   /me/mail/mailboxes        {domain, local_part, display_name?, quota_mb, password}:
//                                    202, a mailbox_create job (the password goes as its bcrypt
//                                    hash only); the domain must be attached to one of the
//                                    account's sites, and the mail domain's cap not reached
//   PATCH  /me/mail/mailboxes/{id}   {quota_mb?, display_name?}: 204, the panel's row only
//   DELETE /me/mail/mailboxes/{id}   202, a mailbox_delete job
#include "daemon/app_state.hpp"
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pg {
class Conn;
}

namespace halvenord::routes::user::mail::mailboxes {

// The statements of the mailbox routes of both trees: a domain of a site of the account ($1
// the domain, $2 the account); a mailbox's quota and display name changed where given ($3 the
// mailbox, $4 its account); the mailbox of the account.
namespace sql {
inline constexpr std::string_view domain_owned =
    "SELECT d.id FROM domains d JOIN sites s ON s.id = d.site_id WHERE d.domain = $1 AND s.account_id = $2 LIMIT 1";
inline constexpr std::string_view patch = "UPDATE mailboxes SET quota_mb = COALESCE($1, quota_mb), display_name = COALESCE($2, display_name) WHERE id = $3 AND account_id = $4";
inline constexpr std::string_view select = "SELECT id FROM mailboxes WHERE id = $1 AND account_id = $2";
}  // namespace sql

struct CreateBody {
  std::string domain;
  std::string local_part;
  std::optional<std::string> display_name;
  std::int32_t quota_mb = 0;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (domain, local_part, display_name, quota_mb, password))

struct PatchBody {
  std::optional<std::int32_t> quota_mb;
  std::optional<std::string> display_name;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (quota_mb, display_name))

// The first failing check of a create body (local part, password, quota), or nothing.
std::optional<ApiError> validate_create_body(const CreateBody& body);
// InputValidation "quota_mb" "must be 1..=102400" for a quota out of bounds, or nothing.
std::optional<ApiError> quota_error(std::int32_t quota);

// 409 "domain {} belongs to another account" when the mail domain of that name (in any case)
// is another account's; Db "{context}{text}" when it cannot be looked up. Asked before a
// mailbox is queued: the job would otherwise add the name to this account's mail service.
boost::asio::awaitable<std::optional<ApiError>> domain_of_another_account(pg::Conn& conn, std::string domain,
                                                                         boost::uuids::uuid account_id);

// Every mailbox of the account, newest first, as the lists answer them: {id, domain,
// local_part, display_name, quota_mb, created_at}. Db "list mailboxes: {}".
boost::asio::awaitable<hv::Result<boost::json::array, ApiError>> list_of_account(AppState state, boost::uuids::uuid account_id);

// The mailbox_create job's payload for the body, its password as a bcrypt hash only (made off
// the I/O threads); Internal "bcrypt: {}" when the hash cannot be made.
boost::asio::awaitable<hv::Result<boost::json::object, ApiError>> create_payload(boost::uuids::uuid account_id,
                                                                                const CreateBody& body);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::mail::mailboxes

namespace halvenord::routes::user::mail {
// The administrative mailbox routes (daemon/routes/admin/mail.cpp) reach these from the
// folder's namespace.
using mailboxes::create_payload;
using mailboxes::CreateBody;
using mailboxes::domain_of_another_account;
using mailboxes::list_of_account;
using mailboxes::PatchBody;
using mailboxes::quota_error;
using mailboxes::validate_create_body;
namespace mailbox_sql = mailboxes::sql;
}  // namespace halvenord::routes::user::mail
