#pragma once
// The spam score thresholds of the caller's mailboxes (user tree, mail.read / mail.write),
// kept by the mail service only.
//   GET   /me/mail/spam-score?mailbox_id=   {"low", "high"} read live; the default 8 / 15 when
//                                           the service cannot be asked or its answer read
//   PATCH /me/mail/spam-score               {mailbox_id, low, high}: 202, a spam_score_edit job
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "http/router.hpp"
#include "mailcow/client.hpp"

#include <boost/describe/class.hpp>

#include <optional>
#include <string_view>

namespace halvenord::routes::user::mail::spam_score {

struct SpamScore {
  float low = 8.0F;
  float high = 15.0F;
  friend bool operator==(const SpamScore&, const SpamScore&) = default;
};
BOOST_DESCRIBE_STRUCT(SpamScore, (), (low, high))

inline constexpr SpamScore default_score{8.0F, 15.0F};
inline constexpr float min_score = 1.0F;
inline constexpr float max_score = 15.0F;

struct PatchBody {
  Uuid mailbox_id{};
  float low = 0;
  float high = 0;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (mailbox_id, low, high))

// A number as the mail service writes one: an optional sign, decimal or exponent form, or the
// words for infinity and not-a-number in any letter case; nothing else around it.
std::optional<float> parse_f32(std::string_view text);
// The service's "low,high" text: the pieces at the commas, trimmed, the first two read as
// numbers and the rest ignored. SchemaDrift "spam score low" / "spam score high".
hv::Result<SpamScore, mailcow::MailcowError> parse_score(std::string_view text);
// 1 <= low <= high <= 15 (NaN never): otherwise field `spam_score`,
// "low<=high, both in 1..=15".
std::optional<ApiError> validate(float low, float high);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::mail::spam_score

template <>
struct hv::json::Traits<halvenord::routes::user::mail::spam_score::PatchBody> {
  static constexpr std::string_view name = "PatchBody";
};
