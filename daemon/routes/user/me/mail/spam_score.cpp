/*
 * Reads and changes the pair of spam thresholds of a mailbox that the caller owns. Reading asks
 * the mail service live, parses its "low,high" text through parse_score and parse_f32, and falls
 * back to the default pair. Changing a pair checks it with validate, then the ownership of the
 * mailbox, and queues a job with an audit entry instead of calling the service.
 */
#include "daemon/routes/user/me/mail/spam_score.hpp"

#include "common/text.hpp"
#include "daemon/authz.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace halvenord::routes::user::mail::spam_score {

namespace {

using boost::json::object;

// ---- GET /me/mail/spam-score ----

asio::awaitable<http::Response> get_score(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, mail::MailboxQuery>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  // A mailbox that fails this lookup is answered as an error; the fallback to the default pair
  // applies only after it.
  auto mailbox = co_await authz::owned_mailbox(*state.db, call->query.mailbox_id, call->caller.user_id);
  if (!mailbox) co_return problem(std::move(mailbox).error());
  // Whatever keeps the live pair from us, the answer is the default pair.
  SpamScore score = default_score;
  if (auto client = co_await jobs::kinds::mail_common::client_for_account_opt(state, mailbox->account_id)) {
    auto row = co_await client->get_spam_score(mailbox->address);
    if (row) {
      // A row whose text does not parse leaves score untouched, so low and high are replaced
      // together or not at all.
      if (auto pair = parse_score(row->score)) score = *pair;
    }
  }
  co_return http::Response::json(200, hv::json::to_string(score));
}

// ---- PATCH /me/mail/spam-score ----

asio::awaitable<http::Response> set_score(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  // The pair is checked before the mailbox is looked up.
  if (auto bad = validate(call->body.low, call->body.high)) co_return problem(std::move(*bad));
  auto mailbox = co_await authz::owned_mailbox(*state.db, call->body.mailbox_id, call->caller.user_id);
  if (!mailbox) co_return problem(std::move(mailbox).error());

  // The 32-bit values widened: the job reads back exactly the numbers that were checked.
  const double low = call->body.low;
  const double high = call->body.high;
  object payload;
  payload["account_id"] = ids::to_string(mailbox->account_id);
  payload["mailbox_id"] = ids::to_string(call->body.mailbox_id);
  // As an example, 5.1F widens to about 5.0999999046, and narrowing that back to float gives the
  // same 5.1F, so the range check still holds for what the job reads.
  payload["low"] = low;
  payload["high"] = high;
  object details;
  details["low"] = low;
  details["high"] = high;
  auto entry = audit_entry(call->caller.user_id, "mail.spam_score.set.enqueue", "mailbox", call->body.mailbox_id, std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::spam_score_edit, boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

std::optional<float> parse_f32(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // std::from_chars does accept a leading "-", so without this test "+-5" would be read as a
  // number.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  const std::string word = hv::text::ascii_lower(rest);
  if (word == "inf" || word == "infinity") {
    // The sign applies to the infinities; for "nan" below it is dropped.
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (word == "nan") return std::numeric_limits<float>::quiet_NaN();
  // Digits, at most one point, and an exponent: no hexadecimal, no "nan(...)", no blanks.
  if (!std::ranges::all_of(rest, [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      }))
    return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // The whole text must be consumed: "1.2.3" stops at the second point and "1e" before the "e",
  // and both are refused.
  if (end != rest.data() + rest.size()) return std::nullopt;
  // A float that is out of range does not say in which direction, so the text is read again as a
  // double to find out. "1e39" fits a double and is at least 1, hence infinity; "1e-50" is below 1
  // and narrows to zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large a number is infinite, too small a one zero.
    double wide = 0;
    const auto [wend, wec] = std::from_chars(rest.data(), rest.data() + rest.size(), wide, std::chars_format::general);
    if (wend != rest.data() + rest.size()) return std::nullopt;
    // When even the double is out of range, wide keeps its 0 and the exponent's sign decides:
    // "1e-400" gives zero, "1e400" infinity. The search relies on word being in lower case, so
    // "E-" is found too.
    const bool tiny = wec == std::errc::result_out_of_range ? word.find("e-") != std::string::npos
                                                            : std::fabs(wide) < 1.0;
    value = tiny ? static_cast<float>(wide) : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

hv::Result<SpamScore, mailcow::MailcowError> parse_score(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // The loop pushes a piece before it tests for the end, so pieces[0] exists even for an empty
    // text, which then fails as the low number. "8" alone fails as the high one, and "8,15,3"
    // gives 8 and 15.
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto low = parse_f32(hv::text::trim(pieces[0]));
  if (!low) return std::unexpected(mailcow::MailcowError::schema_drift("spam score low"));
  auto high = pieces.size() > 1 ? parse_f32(hv::text::trim(pieces[1])) : std::nullopt;
  if (!high) return std::unexpected(mailcow::MailcowError::schema_drift("spam score high"));
  return SpamScore{*low, *high};
}

std::optional<ApiError> validate(float low, float high) {
  // Written as conditions that must hold, so that a NaN, for which every one of these comparisons
  // is false, falls through to the error. Equal bounds such as 5 and 5 pass.
  if (min_score <= low && low <= max_score && low <= high && min_score <= high && high <= max_score)
    return std::nullopt;
  return ApiError::input_validation("spam_score", fmt::format("low<=high, both in {}..={}", min_score, max_score));
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/mail/spam-score", bind(state, &get_score));
  r.patch("/me/mail/spam-score", bind(state, &set_score));
  return r;
}

}  // namespace halvenord::routes::user::mail::spam_score
