#pragma once
// The Sieve filters of the caller's mailboxes (user tree, mail.read / mail.write). Filters live
// on the mail service only; the panel keeps no rows of them.
//   GET    /me/mail/filters?mailbox_id=              the mailbox's filters, read live ([] when
//                                                    the account's host has no mail service)
//   POST   /me/mail/filters                          a CreateBody: 202, a filter_create job
//   DELETE /me/mail/filters/{filter_id}?mailbox_id=  202, a filter_delete job, once the live
//                                                    list shows that id under the mailbox
//
// A create body is a form rule, which build_sieve renders as a "prefilter" script, or a raw
// script of the user's with its own stage:
//   {"mode":"form","mailbox_id":"…","description":"Invoices",
//    "rule":{"field":"subject","op":"contains","value":"Invoice","action":{"kind":"move_to_folder","folder":"Billing"}}}
//   {"mode":"raw","mailbox_id":"…","description":"Mine","filter_type":"postfilter","script_data":"…"}
//
// Bounds: a script, raw or rendered from a form, is at most 8,192 bytes (422 on "script_data" or
// "rule"); a mailbox holds at most 50 filters (mail_common::max_filters_per_mailbox; 422 on
// "mailbox_id" "filter limit reached (50 of 50)", checked here and again by the job). The mail
// service lists every mailbox's filters at once: 50 scripts of 8 KiB keep one mailbox's share
// near 400 KiB, and the listing is read a row at a time, keeping the caller's rows only.
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "http/router.hpp"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace halvenord::routes::user::mail::filters {

// The header a form rule tests, and how.
enum class FilterField { from, to, subject };
BOOST_DESCRIBE_ENUM(FilterField, from, to, subject)
enum class FilterOp { contains, is };
BOOST_DESCRIBE_ENUM(FilterOp, contains, is)

// What a form rule does with a matching message (tagged by "kind").
struct MoveToFolder {
  std::string folder;
};
BOOST_DESCRIBE_STRUCT(MoveToFolder, (), (folder))
struct Delete {};
BOOST_DESCRIBE_STRUCT(Delete, (), ())
struct MarkRead {};
BOOST_DESCRIBE_STRUCT(MarkRead, (), ())
using FilterAction = std::variant<MoveToFolder, Delete, MarkRead>;

struct FilterRule {
  FilterField field = FilterField::subject;
  FilterOp op = FilterOp::contains;
  std::string value;
  FilterAction action;
};
BOOST_DESCRIBE_STRUCT(FilterRule, (), (field, op, value, action))

// The create body (tagged by "mode").
struct Form {
  Uuid mailbox_id{};
  std::string description;
  FilterRule rule;
};
BOOST_DESCRIBE_STRUCT(Form, (), (mailbox_id, description, rule))
struct Raw {
  Uuid mailbox_id{};
  std::string description;
  std::string filter_type;
  std::string script_data;
};
BOOST_DESCRIBE_STRUCT(Raw, (), (mailbox_id, description, filter_type, script_data))
using CreateBody = std::variant<Form, Raw>;

// The filter a create body asks for, checked.
struct NewFilter {
  Uuid mailbox_id{};
  std::string filter_type;  // "prefilter" or "postfilter"
  std::string description;  // as sent
  std::string script;
};

inline constexpr std::size_t max_script_bytes = 8192;
inline constexpr std::size_t max_description_bytes = 255;

// The form rule as a Sieve script: the extension line its action needs, one `if header`
// test of the value (backslashes, then double quotes escaped), the action on a line of its
// own indented by four blanks, and "}"; every line ends in a line feed.
std::string build_sieve(const FilterRule& rule);

// The checks of a create body, in order: a raw body's filter_type ("must be prefilter or
// postfilter"), its script ("must not be empty", "must be <= 8192 bytes"), then the
// description of either ("1..=255 chars": blank, or over 255 bytes as sent). No I/O.
hv::Result<NewFilter, ApiError> prepare(const CreateBody& body);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::mail::filters

template <>
struct hv::json::Traits<halvenord::routes::user::mail::filters::FilterAction> {
  static constexpr std::string_view name = "FilterAction";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "kind";
};
template <>
struct hv::json::Traits<halvenord::routes::user::mail::filters::CreateBody> {
  static constexpr std::string_view name = "CreateBody";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "mode";
};
template <>
struct hv::json::Traits<halvenord::routes::user::mail::filters::FilterRule> {
  static constexpr std::string_view name = "FilterRule";
};
