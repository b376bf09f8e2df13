// The pure parts of the filter, spam-policy and spam-score routes: the Sieve text a form rule
// becomes (checked by sievec as well), the checks of a create body, the reading of the mail
// service's score text and the checks of a score pair and a policy entry.
#include "common/json.hpp"
#include "daemon/routes/user/me/mail/filters.hpp"
#include "daemon/routes/user/me/mail/spam_policy.hpp"
#include "daemon/routes/user/me/mail/spam_score.hpp"
#include "support/config_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace filters = halvenord::routes::user::mail::filters;
namespace policy = halvenord::routes::user::mail::spam_policy;
namespace score = halvenord::routes::user::mail::spam_score;

// A UUID in lowercase, hyphenated form. The body builders splice it into JSON between plain quotes
// without escaping, and one test compares it with ids::to_string of the parsed id, so another
// spelling of the same id would fail there.
constexpr const char* mailbox = "6f1e4a4e-7c55-4b0e-9d3a-1c2b3d4e5f60";

// FilterRule is filled as an aggregate, so the four values must stay in the order of its members.
// The action converts from MoveToFolder, Delete or MarkRead at the call, which lets each table row
// name just the action it needs.
filters::FilterRule rule(filters::FilterField field, filters::FilterOp op, std::string value,
                         filters::FilterAction action) {
  return {field, op, std::move(value), std::move(action)};
}

// Each rule is rendered once and held to two standards: the exact bytes expected, and acceptance
// by the Sieve check. The first catches a script that compiles but means something else, the
// second an expected text that was itself written wrongly.
TEST(SieveRendering, FormRulesRenderByteForByteAndCompile) {
  using filters::FilterField;
  using filters::FilterOp;
  struct Case {
    std::string name;
    filters::FilterRule rule;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"move, quotes in the value",
       rule(FilterField::subject, FilterOp::contains, "Invoice \"Q1\"", filters::MoveToFolder{"Billing"}),
       "require [\"fileinto\"];\nif header :contains \"subject\" \"Invoice \\\"Q1\\\"\" {\n    fileinto \"Billing\";\n}\n"},
      {"move, backslash in the folder",
       rule(FilterField::subject, FilterOp::contains, "Invoice \"Q1\"", filters::MoveToFolder{"Billing\\2024"}),
       "require [\"fileinto\"];\nif header :contains \"subject\" \"Invoice \\\"Q1\\\"\" {\n"
       "    fileinto \"Billing\\\\2024\";\n}\n"},
      {"delete has no extension line",
       rule(FilterField::subject, FilterOp::contains, "Invoice \"Q1\"", filters::Delete{}),
       "if header :contains \"subject\" \"Invoice \\\"Q1\\\"\" {\n    discard;\n}\n"},
      {"mark read", rule(FilterField::to, FilterOp::is, "Team list", filters::MarkRead{}),
       "require [\"imap4flags\"];\nif header :is \"to\" \"Team list\" {\n    addflag \"\\\\Seen\";\n}\n"},
      {"from, quote then backslash", rule(FilterField::from, FilterOp::is, "a\"b\\", filters::Delete{}),
       "if header :is \"from\" \"a\\\"b\\\\\" {\n    discard;\n}\n"},
      {"an escaped quote is escaped again, backslash first",
       rule(FilterField::from, FilterOp::contains, "\\\"", filters::Delete{}),
       "if header :contains \"from\" \"\\\\\\\"\" {\n    discard;\n}\n"},
      {"empty value", rule(FilterField::to, FilterOp::contains, "", filters::MarkRead{}),
       "require [\"imap4flags\"];\nif header :contains \"to\" \"\" {\n    addflag \"\\\\Seen\";\n}\n"},
      {"quotes and backslashes in the folder",
       rule(FilterField::subject, FilterOp::is, "x", filters::MoveToFolder{"Arch\"ive\\Old\\\""}),
       "require [\"fileinto\"];\nif header :is \"subject\" \"x\" {\n    fileinto \"Arch\\\"ive\\\\Old\\\\\\\"\";\n}\n"},
      {"line feeds, tabs and non-ASCII pass as they are",
       rule(FilterField::subject, FilterOp::contains, "Rechnung\tü\nzwei", filters::MoveToFolder{"Größe"}),
       "require [\"fileinto\"];\nif header :contains \"subject\" \"Rechnung\tü\nzwei\" {\n    fileinto \"Größe\";\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = filters::build_sieve(c.rule);
    EXPECT_EQ(script, c.script);
    // An empty result means the script compiled; a refusal comes back as text, which the failure
    // message then shows.
    EXPECT_EQ(hv::test::sieve_check(script), "");
  }
  // The check refuses what is not Sieve (an unescaped quote ends the string early).
  EXPECT_NE(hv::test::sieve_check("if header :is \"to\" \"a\"b\" {\n    discard;\n}\n"), "");
}

// A create body read as the route reads it, then checked.
struct Prepared {
  std::string refusal;  // the decoder's text, or "field: message" of the checks
  // Left default-built when refusal is set, so its members mean something only after refusal was
  // found empty.
  filters::NewFilter filter;
};
// Goes through the same two stages in turn and stops at the first that fails. The "decode: "
// prefix keeps a JSON error apart from a failed field check, and the table test relies on it to
// choose how to compare.
Prepared prepare(const std::string& json) {
  auto body = hv::json::from_str<filters::CreateBody>(json);
  if (!body) return {"decode: " + body.error().message, {}};
  auto filter = filters::prepare(*body);
  if (!filter) return {fmt::format("{}: {}", filter.error().field, filter.error().text), {}};
  return {"", *filter};
}

// Description, type and script go through the JSON writer, which adds the quotes and escapes, so a
// test can pass line feeds, tabs or quotes as they are. The doubled braces are fmt's way to write
// a single one.
std::string raw(const std::string& type, const std::string& script, const std::string& description = "Mine") {
  return fmt::format(R"({{"mode":"raw","mailbox_id":"{}","description":{},"filter_type":{},"script_data":{}}})", mailbox,
                     hv::json::to_string(description), hv::json::to_string(type), hv::json::to_string(script));
}
// Only description and value are escaped here. The action and extra are pasted in as JSON text, so
// extra must begin with a comma: it lands after the rule object and just before the closing brace
// of the body. That is how a test adds a second description or members that the form mode ignores.
std::string form(const std::string& description, const std::string& value = "x",
                 const std::string& action = R"({"kind":"delete"})", const std::string& extra = "") {
  return fmt::format(
      R"({{"mode":"form","mailbox_id":"{}","description":{},"rule":{{"field":"subject","op":"contains","value":{},"action":{}}}{}}})",
      mailbox, hv::json::to_string(description), hv::json::to_string(value), action, extra);
}

// Repeats a whole multi-byte character, which the fill constructor of std::string cannot do. It
// separates byte limits from character limits: 3000 times the three-byte € makes 9000 bytes, and
// 128 times the two-byte é makes 256.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Bodies with two faults show which check comes first: the type is judged before the script, and
// the script before the description. A client sees just the first refusal, so reordering the
// checks changes the answers.
TEST(FilterBodies, AreCheckedInOrder) {
  struct Case {
    std::string name;
    std::string body;
    std::string refusal;  // "" accepted
    // Compared only for accepted bodies; the rows that expect a refusal leave it empty.
    std::string type = "";
  };
  // Limits count bytes and include the bound: 8192 passes and 8193 fails. For a form rule the
  // rendered script is measured, not the value. A delete rule on the subject with "contains" adds
  // 50 bytes around the value, so 8000 bytes render to 8050 and pass, while 8192 render to 8242
  // and are refused under the field "rule". A description made up only of blanks, Unicode ones
  // included, counts as empty.
  const std::vector<Case> cases = {
      {"capitalised type", raw("Prefilter", "keep;"), "filter_type: must be prefilter or postfilter"},
      {"type with a blank", raw(" prefilter", "keep;"), "filter_type: must be prefilter or postfilter"},
      {"postfilter", raw("postfilter", "keep;"), "", "postfilter"},
      {"bad type wins over empty script", raw("other", ""), "filter_type: must be prefilter or postfilter"},
      {"empty script wins over empty description", raw("prefilter", "", ""), "script_data: must not be empty"},
      {"8192 bytes", raw("prefilter", std::string(8192, 'k')), "", "prefilter"},
      {"8193 bytes", raw("prefilter", std::string(8193, 'k')), "script_data: must be <= 8192 bytes"},
      {"9000 bytes in 3000 characters", raw("prefilter", repeat("€", 3000)), "script_data: must be <= 8192 bytes"},
      {"blank description", raw("prefilter", "keep;", "   "), "description: 1..=255 chars"},
      {"tabs and line feeds", raw("prefilter", "keep;", "\t\n\r\v\f"), "description: 1..=255 chars"},
      {"Unicode blanks", form("\u00a0\u2003\u3000"), "description: 1..=255 chars"},
      {"255 bytes", raw("prefilter", "keep;", std::string(255, 'd')), "", "prefilter"},
      {"256 bytes in 128 characters", form(repeat("é", 128)), "description: 1..=255 chars"},
      {"form is a prefilter, its own type and script ignored",
       form("Form", "x", R"({"kind":"delete"})", R"(,"filter_type":"postfilter","script_data":"")"), "", "prefilter"},
      {"a long form value within the script's bound", form("Long", std::string(8000, 'v')), "", "prefilter"},
      {"a form value rendering past the script's bound", form("Long", std::string(8192, 'v')),
       "rule: rendered script must be <= 8192 bytes"},
      {"delete ignores a folder", form("D", "x", R"({"kind":"delete","folder":"X"})"), "", "prefilter"},
      {"move without a folder", form("M", "x", R"({"kind":"move_to_folder"})"),
       "decode: missing field `folder` at line 1 column 172"},
      {"unknown mode", R"({"mode":"Raw","mailbox_id":"6f1e4a4e-7c55-4b0e-9d3a-1c2b3d4e5f60","description":"d"})",
       "decode: unknown variant `Raw`, expected `form` or `raw` at line 1 column 12"},
      {"no mode", R"({"mailbox_id":"6f1e4a4e-7c55-4b0e-9d3a-1c2b3d4e5f60","description":"d"})",
       "decode: missing field `mode` at line 1 column 71"},
      {"a member twice", form("A", "x", R"({"kind":"delete"})", R"(,"description":"B")"),
       "decode: duplicate field `description` at line 1 column 155"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = prepare(c.body);
    // Both sides are cut before " at line", so the line and column written in the table are not
    // compared. If a text has no such part, find gives npos and substr keeps all of it.
    if (c.refusal.starts_with("decode: ")) {
      // The decoder's text up to its position.
      EXPECT_EQ(got.refusal.substr(0, got.refusal.find(" at line")), c.refusal.substr(0, c.refusal.find(" at line")));
      continue;
    }
    EXPECT_EQ(got.refusal, c.refusal);
    // The type is the one the filter will be stored under: as sent for a raw body, and prefilter
    // for a form body even when it sends another.
    if (c.refusal.empty()) EXPECT_EQ(got.filter.filter_type, c.type);
  }
}

// Blanks around a description matter to the emptiness check but are not removed from what is kept.
// The script's CRLF must survive too, since a raw script is passed on byte for byte.
TEST(FilterBodies, KeepTheDescriptionAsSentAndTheRawScriptUnchanged) {
  const auto r = prepare(raw("postfilter", "if true { keep; }\r\n", "  spaced  "));
  ASSERT_EQ(r.refusal, "");
  EXPECT_EQ(r.filter.description, "  spaced  ");
  EXPECT_EQ(r.filter.script, "if true { keep; }\r\n");
  EXPECT_EQ(halvenord::ids::to_string(r.filter.mailbox_id), mailbox);
  // The same path from JSON to script for a form body: the quotes in the value are unescaped by
  // the decoder and then escaped again for Sieve.
  const auto f = prepare(form(" Form ", "Invoice \"Q1\"", R"({"kind":"move_to_folder","folder":"Billing"})"));
  ASSERT_EQ(f.refusal, "");
  EXPECT_EQ(f.filter.description, " Form ");
  EXPECT_EQ(f.filter.script,
            "require [\"fileinto\"];\nif header :contains \"subject\" \"Invoice \\\"Q1\\\"\" {\n    fileinto \"Billing\";\n}\n");
}

// The text is split at commas and the first two parts are read, low before high; further parts are
// ignored, as in "5,12,99". A refusal names the part that failed, so "5," blames high and ",5"
// blames low.
TEST(SpamScoreText, IsReadAsTwoNumbersOrRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    std::string refusal;  // "" read
    float low = 0, high = 0;
  };
  // Blanks are trimmed around each number but not allowed within one, so "5 6" fails. The whole
  // part must be a decimal number with at most one sign: "5." and ".5" pass, while "1e",
  // hexadecimal and "nan(1)" do not, though strtof would take the last two. Values outside float's
  // range are not errors: 1e50 becomes infinity and 1e-50 becomes 0.
  const std::vector<Case> cases = {
      {"5,12", "", 5, 12},
      {" 5 ,\t12 ", "", 5, 12},
      {"\u00a05\u3000,12\u2003", "", 5, 12},
      {"5,12,99", "", 5, 12},
      {"5,12,", "", 5, 12},
      {"8.5,1e1", "", 8.5F, 10},
      {"+5,-1.5E+0", "", 5, -1.5F},
      {"5.,.5", "", 5, 0.5F},
      {"inf,-Infinity", "", inf, -inf},
      {"1e50,1e-50", "", inf, 0},
      {"5", "schema drift: spam score high"},
      {"5,", "schema drift: spam score high"},
      {"5, ", "schema drift: spam score high"},
      {"x,5", "schema drift: spam score low"},
      {"", "schema drift: spam score low"},
      {",5", "schema drift: spam score low"},
      {"5 6,7", "schema drift: spam score low"},
      {"--5,7", "schema drift: spam score low"},
      {"+-5,7", "schema drift: spam score low"},
      {"0x10,7", "schema drift: spam score low"},
      {"nan(1),7", "schema drift: spam score low"},
      {"5,1e", "schema drift: spam score high"},
      {"5,.", "schema drift: spam score high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = score::parse_score(c.text);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    // Exact comparison works because the finite values in the table have exact float forms and
    // infinity equals itself.
    EXPECT_EQ(got->low, c.low);
    EXPECT_EQ(got->high, c.high);
  }
  // NaN is unequal even to itself, so it cannot sit in the table above and is tested with isnan.
  // The mixed case shows that the word is read without regard to case.
  const auto nan = score::parse_score("NaN,nAn");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->low) && std::isnan(nan->high));
}

// A whole number keeps its ".0", and 7.3F is written from the float itself: widened to double
// first, it would print as 7.300000190734863. JSON has no literal for infinity or NaN, hence null.
TEST(SpamScoreText, AnswersInShortestFormWithNonFiniteAsNull) {
  EXPECT_EQ(hv::json::to_string(score::SpamScore{5, 12.5F}), R"({"low":5.0,"high":12.5})");
  EXPECT_EQ(hv::json::to_string(score::default_score), R"({"low":8.0,"high":15.0})");
  EXPECT_EQ(hv::json::to_string(score::SpamScore{7.3F, 0.1F}), R"({"low":7.3,"high":0.1})");
  EXPECT_EQ(hv::json::to_string(score::SpamScore{std::numeric_limits<float>::infinity(),
                                                  std::numeric_limits<float>::quiet_NaN()}),
            R"({"low":null,"high":null})");
}

// Both bounds are included and low may equal high. The NaN rows guard the way the check is
// written: any ordering comparison with NaN is false, so a test for "too small, too large or out
// of order" would let it through, while one that requires the good range refuses it.
TEST(SpamScorePairs, AreBetweenOneAndFifteenInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float low, high;
    bool ok;
  };
  const std::vector<Case> cases = {{1, 15, true},   {7.5F, 7.5F, true}, {5, 12.5F, true}, {0.5F, 15, false},
                                   {1, 15.5F, false}, {9, 8, false},    {nan, 10, false}, {5, nan, false},
                                   {0.99F, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.low, c.high));
    const auto refused = score::validate(c.low, c.high);
    // validate answers with the refusal, so an empty result means the pair is accepted.
    EXPECT_EQ(!refused, c.ok);
    if (refused) {
      EXPECT_EQ(refused->field, "spam_score");
      EXPECT_EQ(refused->text, "low<=high, both in 1..=15");
    }
  }
}

TEST(SpamPolicyInputs, ListAndValueAreChecked) {
  // The list name must match exactly, without trimming or case folding, unlike the value checked
  // further down, which is trimmed.
  for (const std::string bad : {"WL", " wl", "wl ", "whitelist", "", "Bl"}) {
    SCOPED_TRACE(bad);
    const auto got = policy::parse_list(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().field, "list");
    EXPECT_EQ(got.error().text, "must be bl|wl");
  }
  EXPECT_EQ(policy::parse_list("wl").value(), mailcow::PolicyList::Allow);
  EXPECT_EQ(policy::parse_list("bl").value(), mailcow::PolicyList::Block);

  struct Case {
    std::string value;
    std::string kept;  // "" refused
  };
  // 251 letters and ".org" make 255 bytes, the longest value accepted. With a blank on each side
  // it is 257 bytes and still passes, so the length is taken after trimming; one more letter makes
  // 256 and fails.
  const std::string d255 = std::string(251, 'a') + ".org";
  // A value needs a dot or an at sign, which is why "." and "@" alone pass and "localhost" does
  // not. Blanks and control characters inside are refused, also those beyond ASCII such as U+00A0
  // and U+0085, yet a letter such as ü is kept. The NUL row gives its length of 10 because a plain
  // literal would end at the NUL and leave "a", refused for lacking both signs instead.
  const std::vector<Case> cases = {
      {"  spam@example.org\t", "spam@example.org"},
      {"example.org", "example.org"},
      {".", "."},
      {"@", "@"},
      {"localhost", ""},
      {"   ", ""},
      {"", ""},
      {" " + d255 + " ", d255},
      {d255 + "x", ""},
      // Patterns as the service takes them, and what no address or domain pattern holds.
      {"*@example.org", "*@example.org"},
      {"o'brien+news@b\u00fccher.example", "o'brien+news@b\u00fccher.example"},
      {"a\nb@c.test", ""},
      {"a\tb@c.test", ""},
      {"a b@c.test", ""},
      {"a\u00a0b@c.test", ""},
      {"a\u0085b@c.test", ""},
      {std::string("a\0b@c.test", 10), ""},
      {"a\x7f@c.test", ""},
      {"<script>@a.test", ""},
      {"\"a\"@c.test", ""},
      {"a@[192.0.2.1]", ""},
      {"a(b)@c.test", ""},
      {"a,b@c.test", ""},
      {"a;b@c.test", ""},
      {"a:b@c.test", ""},
      {"a\\b@c.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = policy::parse_value(c.value);
    if (c.kept.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().field, "value");
      EXPECT_EQ(got.error().text, "must be an email or domain pattern");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.kept);
    }
  }
}

}  // namespace
