#pragma once
// The sender allow and block lists of the caller's mail domains (user tree, mail.read /
// mail.write). The entries live on the mail service only.
//   GET    /me/mail/spam-policy?domain_id=&list=           the list's entries, read live:
//                                                          [{prefid, value}] ([] when the
//                                                          account's host has no mail service)
//   POST   /me/mail/spam-policy                            {domain_id, list, value}: 202, a
//                                                          spam_policy_add job
//   DELETE /me/mail/spam-policy/{prefid}?domain_id=&list=  202, a spam_policy_delete job, once
//                                                          the live list holds that entry
// `list` is "wl" (allow) or "bl" (block), exactly.
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "http/router.hpp"
#include "mailcow/client.hpp"

#include <boost/describe/class.hpp>

#include <string>
#include <string_view>

namespace halvenord::routes::user::mail::spam_policy {

struct AddBody {
  Uuid domain_id{};
  std::string list;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(AddBody, (), (domain_id, list, value))

// "wl" or "bl"; anything else is field `list`, "must be bl|wl".
hv::Result<mailcow::PolicyList, ApiError> parse_list(std::string_view text);
// The sender pattern without surrounding white space: 1..=255 bytes holding an "@" or a ".",
// without control characters, white space or any of "(),:;<>[\]; otherwise field `value`,
// "must be an email or domain pattern".
hv::Result<std::string, ApiError> parse_value(std::string_view text);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::mail::spam_policy

template <>
struct hv::json::Traits<halvenord::routes::user::mail::spam_policy::AddBody> {
  static constexpr std::string_view name = "AddBody";
};
