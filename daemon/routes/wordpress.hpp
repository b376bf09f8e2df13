#pragma once
// WordPress on a site, shared by the owner's routes and the administrator's: the status read
// and the install request with its checks.
//
// An install is refused while WordPress is on the site or an install of the site is pending or
// running (409), and on a site that is not a PHP site (422). The administrator's password goes
// into the job's payload only sealed with the master key (`admin_password_sealed`), never in
// clear, and into no audit row.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::wordpress {

struct InstallBody {
  std::string site_title;
  std::string admin_username;
  std::string admin_email;
  std::string admin_password;
};
BOOST_DESCRIBE_STRUCT(InstallBody, (), (site_title, admin_username, admin_email, admin_password))

inline constexpr std::size_t password_min_chars = 8;
inline constexpr std::size_t username_max = 60;
inline constexpr std::size_t email_max = 254;

// How the password's length is counted: the user's install counts Unicode code points, the
// administrator's the bytes of its UTF-8 text.
enum class PasswordLength { CodePoints, Bytes };

// The first rule the body breaks, as InputValidation: the password (at least 8, counted as
// `length` says), the title (one line), the user name (1-60 of letters, digits, ' ', '_', '.',
// '@', '-'), the e-mail address (not empty, with an '@', at most 254 bytes).
std::optional<ApiError> check(const InstallBody& body, PasswordLength length = PasswordLength::CodePoints);

// 200 with `installed`, `installed_at` (RFC 3339) and `version` of the site of `account`
// (NotFound when there is none). With `audit`, that row is recorded before the answer.
struct ReadAudit {
  boost::uuids::uuid actor{};
  std::string action;
  boost::json::object details;
};
boost::asio::awaitable<http::Response> status(AppState state, boost::uuids::uuid site, boost::uuids::uuid account,
                                              std::optional<ReadAudit> audit = std::nullopt);

// Enqueues the install on the site of `account` and records `action` with `details` plus
// `job_id` and `site_title`, in one transaction: 202 with `job_id`.
boost::asio::awaitable<http::Response> install(AppState state, boost::uuids::uuid actor, boost::uuids::uuid site,
                                               boost::uuids::uuid account, InstallBody body, std::string action,
                                               boost::json::object details);

}  // namespace halvenord::routes::wordpress

template <>
struct hv::json::Traits<halvenord::routes::wordpress::InstallBody> {
  static constexpr std::string_view name = "InstallBody";
};
