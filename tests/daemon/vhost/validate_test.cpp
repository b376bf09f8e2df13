// Field rules: the accepted and refused values of each rule with its field and message, and a
// table of hostile strings that no rule whose value reaches a configuration file may let by.
#include "daemon/validate/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace v = halvenord::validate;
using v::FieldError;

// A rule as a function of one text: nullopt when accepted, else its error.
using Rule = std::function<std::optional<FieldError>(std::string_view)>;

// The rules return results with different value types. This keeps the error and drops the value,
// so one std::function type can hold them all. The dropped value is why the lower-case host name
// and the canonical address have tests of their own below.
template <class R>
std::optional<FieldError> outcome(R&& r) {
  // A result converts to true when the rule accepted the text, so error() is read only after a
  // refusal.
  if (r) return std::nullopt;
  return r.error();
}

// One row of the table: the text given to a rule and the outcome it must have. The rule is a key
// of rules(), and field decides which branch the test takes.
struct Case {
  const char* rule;
  // A std::string rather than a literal, because many rows build their text at a length limit,
  // such as 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes for the longest host name.
  std::string input;
  const char* field;    // "" when the value passes
  // Compared in full, but only for refused rows; accepted rows leave it empty and it is never
  // read.
  const char* message;
};

// Both table tests take their rules from here, so an entry added here is also run against the
// hostile strings further down. The lambdas fix the extra arguments: single_line, config_path and
// os_name are told the field name to report. python_app appears three times, twice varying the
// start setting for node and python, and once holding "app:main" fixed while the server name
// varies.
const std::map<std::string, Rule, std::less<>>& rules() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // references to its entries stay valid across a whole test.
  static const std::map<std::string, Rule, std::less<>> all = {
      {"hostname", [](std::string_view s) { return outcome(v::hostname(s)); }},
      {"php_version", [](std::string_view s) { return outcome(v::php_version(s)); }},
      {"single_line", [](std::string_view s) { return outcome(v::single_line("note", s)); }},
      {"config_path", [](std::string_view s) { return outcome(v::config_path("home_dir", s)); }},
      {"os_name", [](std::string_view s) { return outcome(v::os_name("os_username", s)); }},
      {"slug", [](std::string_view s) { return outcome(v::slug(s)); }},
      {"app_type", [](std::string_view s) { return outcome(v::app_type(s)); }},
      {"initial_domain", [](std::string_view s) { return outcome(v::initial_domain(s)); }},
      {"node_app", [](std::string_view s) { return outcome(v::python_app(false, s, "gunicorn")); }},
      {"python_app", [](std::string_view s) { return outcome(v::python_app(true, s, "uvicorn")); }},
      {"python_server", [](std::string_view s) { return outcome(v::python_app(true, "app:main", s)); }},
      {"file_extension", [](std::string_view s) { return outcome(v::file_extension(s)); }},
      {"target_url", [](std::string_view s) { return outcome(v::target_url(s)); }},
      {"redirect_kind", [](std::string_view s) { return outcome(v::redirect_kind(s)); }},
      {"page_path", [](std::string_view s) { return outcome(v::page_path(s)); }},
      {"ip_action", [](std::string_view s) { return outcome(v::ip_action(s)); }},
      {"cidr", [](std::string_view s) { return outcome(v::cidr(s)); }},
      {"note", [](std::string_view s) { return outcome(v::ip_rule_note(s)); }},
      {"location", [](std::string_view s) { return outcome(v::location(s)); }},
      {"username", [](std::string_view s) { return outcome(v::basic_auth_username(s)); }},
      {"realm", [](std::string_view s) { return outcome(v::realm(s)); }},
      {"password", [](std::string_view s) { return outcome(v::basic_auth_password(s)); }},
  };
  return all;
}

// Repeats whole units, not bytes: repeat("\xc3\xa9", 129) is 129 characters but 258 bytes. The
// rows use this to show that a limit of 256 counts bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// These texts are shared by several rows and compared exactly, so rewording a rule's message means
// changing it here too.
constexpr const char* implausible = "must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no '..')";
constexpr const char* slug_chars = "must contain only alphanumeric characters, hyphens, and underscores";
constexpr const char* url_chars =
    "must not contain whitespace, control chars, braces, backslash, semicolon or double-quote";
// Used both by the table below and by the test of the canonical address forms: however an address
// is malformed, the same message comes back.
constexpr const char* bad_cidr = "must be a valid IPv4/IPv6 address or CIDR (e.g. 203.0.113.0/24)";
constexpr const char* path_chars = "only letters, digits, '.', '_', '/', '-' allowed";
constexpr const char* realm_chars = "printable ASCII only, no double-quote or backslash";

const std::vector<Case> cases = {
    // host names
    {"hostname", "localhost", "", ""},
    {"hostname", "EXAMPLE.com", "", ""},
    {"hostname", "192.0.2.1", "", ""},
    {"hostname", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), "", ""},
    {"hostname", std::string(254, 'a'), "hostname", "must be 1-253 characters"},
    {"hostname", "", "hostname", "must be 1-253 characters"},
    {"hostname", "example.com.", "hostname", implausible},
    {"hostname", ".example.com", "hostname", implausible},
    {"hostname", "a..b", "hostname", implausible},
    {"hostname", "-a.b", "hostname", implausible},
    {"hostname", "a.b-", "hostname", implausible},
    {"hostname", "a.-b.c", "hostname", implausible},
    {"hostname", "a-.b", "hostname", implausible},
    {"hostname", "ex\xc3\xa4mple.com", "hostname", implausible},
    {"hostname", "*.example.com", "hostname", implausible},
    {"hostname", std::string(64, 'a') + ".example.com", "hostname", "each label must be at most 63 characters"},
    {"hostname", "www." + std::string(64, 'b'), "hostname", "each label must be at most 63 characters"},
    // PHP versions
    {"php_version", "7.4", "", ""},
    {"php_version", "8.3", "", ""},
    {"php_version", "8.4", "php_version", "unsupported version 8.4; supported: 74, 80, 81, 82, 83"},
    {"php_version", "83", "php_version", "unsupported version 83; supported: 74, 80, 81, 82, 83"},
    // one line
    {"single_line", "any text; {with} \"quotes\" and \xc3\xa4", "", ""},
    {"single_line", "tab\there", "note", "must be a single line without control characters"},
    {"single_line", "del\x7f", "note", "must be a single line without control characters"},
    // paths printed unquoted
    {"config_path", "/home/acct1", "", ""},
    {"config_path", "home/acct1", "home_dir", "must be an absolute path of letters, digits, '.', '_', '-', '/', '+', '@' without '..'"},
    {"config_path", "/home/a b", "home_dir", "must be an absolute path of letters, digits, '.', '_', '-', '/', '+', '@' without '..'"},
    // OS user names
    {"os_name", "acct_1.x-y", "", ""},
    {"os_name", "-acct", "os_username", "must be 1-32 letters, digits, '_', '-', '.', not beginning with '-'"},
    // slugs
    {"slug", std::string(63, 'a'), "", ""},
    {"slug", "-_1", "", ""},
    {"slug", "ABC", "", ""},
    {"slug", std::string(64, 'a'), "slug", "must be at most 63 characters"},
    {"slug", "", "slug", "must not be empty"},
    {"slug", "my site", "slug", slug_chars},
    {"slug", "caf\xc3\xa9", "slug", slug_chars},
    {"slug", std::string(32, '\xc3') + std::string(32, '\xa9'), "slug", "must be at most 63 characters"},
    // application types
    {"app_type", "static", "", ""},
    {"app_type", "PHP", "app_type", "must be 'php', 'static', 'node', or 'python'"},
    {"app_type", "Static", "app_type", "must be 'php', 'static', 'node', or 'python'"},
    // initial domains: length only
    {"initial_domain", "a", "", ""},
    {"initial_domain", std::string(253, 'a'), "", ""},
    {"initial_domain", std::string(254, 'a'), "initial_domain", "must be at most 253 characters"},
    {"initial_domain", "", "initial_domain", "must not be empty"},
    // start settings
    {"node_app", "npm:start", "", ""},
    {"node_app", "server.js", "", ""},
    {"node_app", "npm:Build", "app_startup", "invalid npm script name: Build"},
    {"node_app", "../app.js", "app_startup", "invalid node startup: ../app.js"},
    {"python_app", "app.main:app", "", ""},
    {"python_app", "app:main:x", "app_startup", "expected module:callable, got app:main:x"},
    {"python_app", "app.:main", "app_startup", "invalid python startup: app.:main"},
    {"python_server", "gunicorn", "", ""},
    {"python_server", "Gunicorn", "app_server", "must be 'gunicorn' or 'uvicorn'"},
    {"python_server", "", "app_server", "must be 'gunicorn' or 'uvicorn'"},
    // file extensions
    {"file_extension", "jpg", "", ""},
    {"file_extension", "MP4", "", ""},
    {"file_extension", "webp2", "", ""},
    {"file_extension", "", "file_extension", "must be 1-10 characters"},
    {"file_extension", std::string(11, 'a'), "file_extension", "must be 1-10 characters"},
    {"file_extension", ".jpg", "file_extension", "letters and digits only (no dot)"},
    {"file_extension", "tar.gz", "file_extension", "letters and digits only (no dot)"},
    // redirect targets
    {"target_url", "http://", "", ""},
    {"target_url", "https://example.com/a|b<c>#$x'`", "", ""},
    {"target_url", "https://" + std::string(2040, 'a'), "", ""},
    {"target_url", "https://" + std::string(2041, 'a'), "target_url", "must be 1-2048 characters"},
    {"target_url", "HTTP://example.com", "target_url", "must start with http:// or https://"},
    {"target_url", "ftp://example.com", "target_url", "must start with http:// or https://"},
    {"target_url", "https://example.com/\xc2\xa0", "target_url", url_chars},
    {"target_url", "https://example.com/\xc2\x85", "target_url", url_chars},
    // redirect kinds
    {"redirect_kind", "temporary_302", "", ""},
    {"redirect_kind", "Permanent_301", "kind", "must be 'permanent_301' or 'temporary_302'"},
    {"redirect_kind", "permanent_302", "kind", "must be 'permanent_301' or 'temporary_302'"},
    // error page paths
    {"page_path", "/", "", ""},
    {"page_path", "//x/.hidden.html", "", ""},
    {"page_path", "/" + std::string(255, 'a'), "", ""},
    {"page_path", "/" + std::string(256, 'a'), "page_path", "must start with '/', be non-empty and <=256 chars"},
    {"page_path", "/a..html", "page_path", "must not contain '..'"},
    {"page_path", "/a?b", "page_path", path_chars},
    {"page_path", "/a%20b", "page_path", path_chars},
    // IP rules
    {"ip_action", "deny", "", ""},
    {"ip_action", "Allow", "action", "must be 'allow' or 'deny'"},
    {"cidr", "203.0.113.0/24", "", ""},
    {"cidr", "10.0.0.1", "", ""},
    {"cidr", "10.0.0.0/+8", "", ""},
    {"cidr", "10.0.0.0/024", "", ""},
    {"cidr", "2001:DB8::/32", "", ""},
    {"cidr", "::ffff:192.0.2.1/128", "", ""},
    {"cidr", "10.0.0.0/8/", "cidr", bad_cidr},
    {"cidr", "010.0.0.1", "cidr", bad_cidr},
    {"cidr", "10.0.0.0/33", "cidr", bad_cidr},
    {"cidr", "::ffff:192.0.2.1/129", "cidr", bad_cidr},
    {"cidr", "10.0.0.0/", "cidr", bad_cidr},
    {"cidr", "10.0.0.0/+", "cidr", bad_cidr},
    {"cidr", "10.0.0.0/-8", "cidr", bad_cidr},
    {"cidr", "fe80::1%eth0", "cidr", bad_cidr},
    {"cidr", "[::1]", "cidr", bad_cidr},
    {"cidr", "1111:2222:3333:4444:5555:6666:7777:8888/128x", "cidr", bad_cidr},
    {"note", std::string(256, 'n'), "", ""},
    {"note", repeat("\xc3\xa9", 129), "note", "must be <= 256 chars"},
    // protected directories
    {"location", "/private", "", ""},
    {"location", "/private/", "", ""},
    {"location", "//a", "", ""},
    {"location", "/" + std::string(255, 'a'), "", ""},
    {"location", "/" + std::string(256, 'a'), "location", "must start with '/' and be <=256 chars"},
    {"location", "private", "location", "must start with '/' and be <=256 chars"},
    {"location", "/a..b", "location", "must not contain '..'"},
    {"location", "/a*b", "location", path_chars},
    {"location", "/\xc3\xa4", "location", path_chars},
    {"location", "/", "location", "must name a path below '/'"},
    {"username", "john.doe_1-x", "", ""},
    {"username", "0", "", ""},
    {"username", std::string(65, 'u'), "username", "must be 1-64 characters"},
    {"username", "john:doe", "username", "only letters, digits, '.', '_', '-' allowed"},
    {"realm", "Members only", "", ""},
    {"realm", "", "realm", "must be 1-64 characters"},
    {"realm", "tab\there", "realm", realm_chars},
    {"realm", "na\xc3\xafve", "realm", realm_chars},
    {"realm", std::string(65, '"'), "realm", "must be 1-64 characters"},
    {"realm", "costs $5", "realm", "must not contain '$'"},
    {"realm", "off", "realm", "must not be 'off'"},
    {"password", "x", "", ""},
    {"password", std::string(256, 'p'), "", ""},
    {"password", repeat("\xe2\x82\xac", 85), "", ""},
    {"password", repeat("\xc3\xa9", 129), "password", "must be 1-256 characters"},
};

// Runs each row through its rule and compares the outcome, including the exact field and message,
// since both are part of what a rule returns.
TEST(Validate, EachRuleAcceptsAndRefusesWithItsFieldAndMessage) {
  for (const auto& c : cases) {
    // All failures come from the same few lines of the loop, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(testing::Message() << c.rule << " on \"" << c.input << "\"");
    // at() throws for a name missing from the table, so a misspelt rule fails the test instead of
    // being skipped.
    const auto& rule = rules().at(c.rule);
    const auto got = rule(c.input);
    // An empty field marks a row whose text must pass.
    if (std::string_view(c.field).empty()) {
      // The streamed part is evaluated only when the expectation fails, that is when got holds an
      // error, so an empty optional is never dereferenced here.
      EXPECT_FALSE(got) << got->field << ": " << got->message;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference got. It leaves the whole
      // test, so rows after a wrongly accepted one are not run.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->field, c.field);
      EXPECT_EQ(got->message, c.message);
    }
  }
}

// The table above sees only acceptance or refusal; the name a rule hands back is checked here.
// Names are compared and rendered in this form, so a rule that accepted capitals but returned them
// unchanged would pass the table and fail here.
TEST(Validate, HostnameGivesTheNameInLowerCase) {
  EXPECT_EQ(v::hostname("WWW.Example.COM").value(), "www.example.com");
}

// Addresses are stored, compared and handed to nginx in one form: the prefix in plain decimal,
// IPv6 as RFC 5952 writes it. "" in `canonical`: refused.
TEST(Validate, CidrAcceptsTheTextFormsAndGivesTheirCanonicalForm) {
  // Unlike Case, this row holds the value the rule must return, not just whether it accepts.
  struct CidrCase {
    std::string input;
    std::string canonical;
  };
  // An IPv4-mapped address is written with a dotted tail: in ::FFFF:C000:0201 the groups c000 and
  // 0201 are the bytes 192, 0, 2 and 1, which gives ::ffff:192.0.2.1. Another prefix such as
  // 64:ff9b:: keeps hexadecimal groups, so the same tail becomes c000:201. Leading zeros and one
  // plus sign in the prefix length are dropped, yet length still counts: a full IPv6 address of 39
  // bytes passes with "/128" (43 bytes) and is refused with "/0128".
  const std::vector<CidrCase> cidrs = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.0/24", "203.0.113.0/24"},
      {"203.0.113.7/24", "203.0.113.7/24"},  // host bits stay
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/+8", "10.0.0.0/8"},
      {"10.0.0.0/008", "10.0.0.0/8"},
      {"10.0.0.0/+000032", "10.0.0.0/32"},
      {"10.0.0.0/00", "10.0.0.0/0"},
      {"::/0", "::/0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:DB8::/032", "2001:db8::/32"},
      {"FE80::1", "fe80::1"},
      {"fe80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run
      {"2001:db8:0:0:1:0:0:1/64", "2001:db8::1:0:0:1/64"},  // the first of equal runs
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3", "::2:3"},
      {"::ffff:192.0.2.1/128", "::ffff:192.0.2.1/128"},
      {"::FFFF:C000:0201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:192.0.2.1/+96", "::ffff:192.0.2.1/96"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
      // refused
      {"", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/0128", ""},  // 44 bytes
      {"10.0.0.0/33", ""},
      {"::ffff:192.0.2.1/129", ""},  // an IPv4-mapped address counts as IPv6
      {"2001:db8::/129", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/+", ""},
      {"10.0.0.0/-", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/++8", ""},
      {"10.0.0.0/8/", ""},
      {"10.0.0.0/8/8", ""},
      {"10.0.0.0/256", ""},
      {"10.0.0.0/ 8", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"01.2.3.4", ""},
      {"010.0.0.1", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {"::ffff:01.2.3.4", ""},
      {"g::1", ""},
      {"/8", ""},
  };
  // Each accepted row is checked twice, once for its canonical form and once by feeding that form
  // back in. A form that changed again on the second pass would make stored addresses compare
  // unequal to themselves.
  for (const auto& c : cidrs) {
    SCOPED_TRACE(c.input);
    const auto got = v::cidr(c.input);
    // An empty canonical form cannot be confused with an accepted address, since the empty text is
    // itself among the refused rows.
    if (c.canonical.empty()) {
      // Stops the test before error() is read from a result that holds a value; *got is printed
      // only in that failing case.
      ASSERT_FALSE(got) << *got;
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(got.error(), (FieldError{"cidr", bad_cidr}));
      // A refused row has no value, so the comparisons below must not run for it.
      continue;
    }
    // Must hold before *got is read; the error message in the output tells why an address was
    // turned down.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.canonical);
    // The canonical form is read back as itself.
    EXPECT_EQ(v::cidr(*got).value_or("refused"), c.canonical);
  }
}

// Strings that would end a directive, open or close a block, start a quoted string, run a
// command, climb out of a directory or hide in a blank.
const std::vector<std::string> hostile = {
    "a\rb", "a\nb", "a;b", "a{b", "a}b", "a\"b", "a$(id)b", "../a", " ", std::string("a\0b", 3),
};

// Rules whose values never reach a configuration file as text, and what they let by.
bool exempt(std::string_view rule, std::string_view s) {
  if (rule == "password" || rule == "note") return true;  // hashed; never rendered
  if (rule == "initial_domain") return true;              // length only; hostname() guards the vhost
  // The view is given its length of 3 because a plain literal would end at the NUL and that byte
  // would go unsearched. Of the hostile strings, the ones holding a carriage return, a line feed
  // or a NUL are therefore still tested against this rule, and the other seven are let by.
  if (rule == "single_line") return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  // The realm is printed between double quotes, where these are plain characters.
  if (rule == "realm") return s == "a;b" || s == "a{b" || s == "a}b" || s == "../a" || s == " ";
  // A URL path may climb and may hold "$(" ('$' is escaped when the vhost is built).
  if (rule == "target_url") return s == "../a" || s == "a$(id)b";
  // Strict by default: a rule newly added to rules() must refuse every hostile string until an
  // exception is written for it here.
  return false;
}

// Pairs every rule with every hostile string, 22 rules by 10 strings, less the exempted pairs. A
// refusal with any message will do, as the exact messages are covered by the table test.
TEST(Validate, HostileStringsAreRefusedByEveryRuleThatFeedsAFile) {
  for (const auto& [name, rule] : rules()) {
    // The loop variable stays the bare string, because exempt() compares against it; the wrapped
    // text is kept separately in input.
    for (const auto& s : hostile) {
      // Where a rule wants a prefix before the text can be judged, give it one.
      std::string input = s;
      if (name == "target_url") input = "https://x/" + s;
      // These rules demand a leading slash. Without one "a;b" would be refused for the wrong
      // reason and the test would say nothing about the semicolon; "../a" becomes "/../a".
      if (name == "config_path" || name == "page_path" || name == "location") input = "/" + s;
      // The ending gives the text the shape of an accepted start file such as server.js, so "a;b"
      // is judged as "a;b.js".
      if (name == "node_app") input = s + ".js";
      if (exempt(name, s)) continue;
      // EXPECT lets the loop go on, so one run lists each pair that got through.
      EXPECT_TRUE(rule(input)) << name << " let \"" << input << "\" by";
    }
  }
}

}  // namespace
