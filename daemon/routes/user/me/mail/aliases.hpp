#pragma once
// The aliases of the caller's mail domains (user tree, mail.read / mail.write):
//   GET    /me/mail/aliases?domain_id=   the domain's aliases (its catch-all included), newest
//                                        first
//   POST   /me/mail/aliases              {domain_id, address, goto: [targets]}: 202, an
//                                        alias_create job; "alias" when a target lies in one of
//                                        the account's mail domains, else "forwarder"
//   DELETE /me/mail/aliases/{id}         202, an alias_delete job (any alias of the account)
// The rows are written by the jobs only.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "http/router.hpp"

#include <boost/describe/class.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::routes::user::mail::aliases {

struct CreateBody {
  Uuid domain_id{};
  std::string address;
  std::vector<std::string> goto_;  // JSON "goto"
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (domain_id, address, goto_))

// An e-mail address "local@domain.tld": field `address`, "must be local@domain" or "invalid
// email address".
std::optional<ApiError> validate_address(std::string_view address);
// The targets of `address`: at least one, each an address, none the alias itself (ASCII case
// ignored); field `goto`.
std::optional<ApiError> validate_goto(std::string_view address, std::span<const std::string> targets);
// "alias" when a target's domain is one of `domains` (ASCII case ignored), else "forwarder".
std::string derive_kind(std::span<const std::string> targets, std::span<const std::string> domains);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::mail::aliases

template <>
struct hv::json::Traits<halvenord::routes::user::mail::aliases::CreateBody> {
  static constexpr std::string_view name = "CreateBody";
  static constexpr std::string_view rename(std::string_view member) {
    return member == "goto_" ? std::string_view("goto") : member;
  }
};
