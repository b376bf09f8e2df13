// The ZeroSSL external-account binding over the admin listener: its checks, the sealed key,
// the audit rows, the registration job it queues, and that job run by the workers against the
// test authority that demands the binding.
#include "admin_fixture.hpp"

#include "../jobs/local_host.hpp"
#include "acme/jose.hpp"
#include "acme/lib.hpp"
#include "common/log.hpp"
#include "daemon/secretbox.hpp"
#include "support/pebble.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace admintest {
namespace {

using http::Method;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Packs up to three bytes into the top of a 24-bit group and emits four symbols of six bits, with
// '=' in place of a symbol that no input byte reaches. For {0xfb, 0xff} the group is 0xfbff00, the
// indices are 62, 63 and 60, and the result is "+/8=". Empty input gives an empty string.
std::string standard_b64(const Bytes& bytes) {
  static constexpr std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += symbols[(n >> 18) & 63];
    out += symbols[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? symbols[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? symbols[n & 63] : '=';
  }
  return out;
}

// Reads digit pairs as PostgreSQL's encode(..., 'hex') prints them. An empty string gives no
// bytes, which stored_key() takes as "no row"; an odd last digit is dropped, and std::stoi throws
// on a pair that does not start with a hex digit.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each value goes through the JSON writer, which adds the quotes and escapes, so tabs, newlines
// and quotes in a test value still make a well-formed body and reach the field checks.
std::string set_body(const std::string& provider, const std::string& kid, const std::string& key) {
  return fmt::format(R"({{"provider":{},"eab_kid":{},"eab_hmac_key_b64":{}}})", hv::json::to_string(provider),
                     hv::json::to_string(kid), hv::json::to_string(key));
}

// Serves the admin API with a fixed master key in the shared state, so that a test can open what
// the server sealed and compare it with the key it posted.
class AcmeEabTest : public AdminFixture {
 protected:
  As root;
  void SetUp() override {
    AdminFixture::SetUp();
    auto key = std::make_shared<halvenord::Key32>();
    // A repeatable key of 32 different bytes: 5, 16, 27 and so on, modulo 256. It goes into the
    // state before serve(), and stored_key() later opens with the same object.
    for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(i * 11 + 5);
    state.master_key = key;
    serve();
    root = admin();
  }

  // The stored key, opened with the master key ({} when none is stored).
  Bytes stored_key() {
    // There is no WHERE clause, so this relies on the table holding one row at most.
    const Bytes sealed = from_hex(value("SELECT encode(eab_hmac_key_sealed, 'hex') FROM acme_eab_credentials"));
    if (sealed.empty()) return {};
    auto opened = halvenord::secretbox::open(*state.master_key, sealed);
    // A failed open is recorded here without ending the test; the caller then gets an empty key,
    // so its own comparison with a non-empty key fails too.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
    return opened ? Bytes(opened->begin(), opened->end()) : Bytes{};
  }
  // The audit rows of an action as "target_kind target_id details", oldest first.
  std::string audited(const std::string& action) {
    return value("SELECT string_agg(target_kind || ' ' || target_id || ' ' || details::text, ';' ORDER BY id) "
                 "FROM audit_log WHERE action = '" + action + "'");
  }
};

// Posts each case to an emptied table and checks either the stored key or the exact refusal with
// nothing stored. The cases pin the order of checks, the trimming of the kid and the length limits
// as well as the base64 rules.
TEST_F(AcmeEabTest, BindingChecksAndKeyEncodings) {
  // The two sides of the 512-byte limit: both hold the pattern 0, 1, ... 255, 0, ..., and the
  // shorter is the longer without its last byte.
  Bytes k512(512), k513(513);
  for (std::size_t i = 0; i < k513.size(); ++i) k513[i] = static_cast<std::uint8_t>(i);
  std::copy_n(k513.begin(), 512, k512.begin());
  // They tell bytes from characters: wide_200 is 100 characters in 200 bytes, wide_400 is 200
  // characters in 400 bytes. The second is refused although 200 is below 256, so the kid limit
  // counts bytes.
  std::string wide_200, wide_400;  // characters of two bytes
  for (int i = 0; i < 100; ++i) wide_200 += "\xc3\xa9";
  wide_400 = wide_200 + wide_200;
  struct Case {
    std::string provider, kid, key;
    Bytes stored;         // the key stored, when accepted
    std::string refusal;  // the detail, when refused
  };
  // The symbol in these messages is the decimal ASCII code of the offending character, such as 45
  // for '-' or 61 for '=', and the offset counts from 0.
  const std::string invalid = "input validation: eab_hmac_key_b64: invalid base64: ";
  // Some refusals need a reason. "A" carries six bits, too few for a byte. "AB==" encodes one
  // byte, so the low four bits of its second symbol must be zero, but B is 1. "AAAAAA=" has six
  // symbols and would need two '='. The newline and the blanks show that the key, unlike the kid,
  // is not trimmed. "zerossl " with an empty kid and key still gets the provider message, so that
  // check comes first.
  const std::vector<Case> cases = {
      // The same bytes unpadded in the URL-safe alphabet and padded in the standard one.
      {"zerossl", "k", "-_8", {0xfb, 0xff}, ""},
      {"zerossl", "k", "+/8=", {0xfb, 0xff}, ""},
      {"zerossl", "k", "AAA", {0, 0}, ""},
      // Padded URL-safe text decodes only without '-' and '_'.
      {"zerossl", "k", "AAE=", {0, 1}, ""},
      {"zerossl", "k", "-_8=", {}, invalid + "Invalid symbol 45, offset 0."},
      {"zerossl", "k", "AAE=\n", {}, invalid + "Invalid symbol 61, offset 3."},
      {"zerossl", "k", "   ", {}, invalid + "Invalid symbol 32, offset 0."},
      {"zerossl", "k", "A", {}, invalid + "Invalid input length: 1"},
      {"zerossl", "k", "AB==", {}, invalid + "Invalid last symbol 66, offset 1."},
      {"zerossl", "k", "AAAAAA=", {}, invalid + "Invalid padding"},
      {"zerossl", "k", "AAAAA=", {}, invalid + "Invalid input length: 5"},
      {"zerossl", "k", "", {}, "input validation: eab_hmac_key_b64: must be non-empty base64"},
      {"zerossl", "k", standard_b64(k512), k512, ""},
      {"zerossl", "k", acme::jose::b64url(k513), {},
       "input validation: eab_hmac_key_b64: decoded key must be 1..=512 bytes"},
      {"ZeroSSL", "k", "AAAA", {}, "input validation: provider: only 'zerossl' is supported in v0.2"},
      {" zerossl", "k", "AAAA", {}, "input validation: provider: only 'zerossl' is supported in v0.2"},
      {"zerossl ", "", "", {}, "input validation: provider: only 'zerossl' is supported in v0.2"},
      {"zerossl", " \t\u3000 ", "AAAA", {}, "input validation: eab_kid: must be 1..=256 chars after trim"},
      {"zerossl", wide_200, "AAAA", {0, 0, 0}, ""},
      {"zerossl", wide_400, "AAAA", {}, "input validation: eab_kid: must be 1..=256 chars after trim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "|" + c.kid.substr(0, 8) + "|" + c.key.substr(0, 16));
    // Starting each case without a row makes the count of 0 below prove that a refusal stored
    // nothing, and makes stored_key() read this case's key.
    exec("DELETE FROM acme_eab_credentials");
    const Reply r = send(root, Method::post, "/acme/eab", set_body(c.provider, c.kid, c.key));
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 204) << r.body;
      EXPECT_EQ(stored_key(), c.stored);
    } else {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(problem_detail(r), c.refusal);
      EXPECT_EQ(count("SELECT count(*) FROM acme_eab_credentials"), 0);
    }
  }
  // The sealed bytes are not the key.
  ASSERT_EQ(send(root, Method::post, "/acme/eab", set_body("zerossl", "k", standard_b64(k512))).status, 204);
  // The last case was refused and left the table empty, so the row read here comes from the post
  // just above.
  const Bytes sealed = from_hex(value("SELECT encode(eab_hmac_key_sealed, 'hex') FROM acme_eab_credentials"));
  EXPECT_NE(sealed, k512);
  // Being unequal is not enough, since a key stored in clear behind a prefix would pass that. The
  // first 16 key bytes must not occur anywhere in the sealed value.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), k512.begin(), k512.begin() + 16), sealed.end());
}

// Follows one binding through its life: absent, stored, replaced, deleted twice, stored again. The
// row id tells a replacement, which keeps it, from a new row.
TEST_F(AcmeEabTest, StoredShownReplacedAndRemoved) {
  // With no binding the answer is a JSON null.
  EXPECT_EQ(send(root, Method::get, "/acme/eab").body, "null");
  ASSERT_EQ(send(root, Method::post, "/acme/eab", set_body("zerossl", " kid-1 ", "c2VjcmV0LWtleQ==")).status, 204);
  // A fixed time lets the answer be compared as a whole string, and shows further down that a
  // replacement leaves created_at alone.
  exec("UPDATE acme_eab_credentials SET created_at = '2025-05-01 12:00:00+00'");
  const std::string id = value("SELECT id FROM acme_eab_credentials");
  const Reply shown = send(root, Method::get, "/acme/eab");
  EXPECT_EQ(shown.status, 200);
  // The kid comes back trimmed, and the key is shown only as a mask.
  EXPECT_EQ(shown.body,
            R"({"provider":"zerossl","eab_kid":"kid-1","eab_hmac_key":"***","created_at":"2025-05-01T12:00:00Z"})");

  // A second binding replaces the kid and the key in place.
  ASSERT_EQ(send(root, Method::post, "/acme/eab", set_body("zerossl", "kid-2", "b3RoZXI")).status, 204);
  EXPECT_EQ(value("SELECT id || ' ' || eab_kid || ' ' || created_at FROM acme_eab_credentials"),
            id + " kid-2 2025-05-01 12:00:00+00");
  // This key was posted without padding and must have replaced the first one, not just the kid
  // beside it.
  EXPECT_EQ(stored_key(), (Bytes{'o', 't', 'h', 'e', 'r'}));
  // One row per post, oldest first, with the kid after trimming and no field for the key.
  EXPECT_EQ(audited("admin.acme.eab.set"),
            R"(acme_provider zerossl {"eab_kid": "kid-1"};acme_provider zerossl {"eab_kid": "kid-2"})");
  // count(DISTINCT) skips nulls, so a count of 1 together with the smallest id says that every
  // actor recorded is this admin.
  EXPECT_EQ(value("SELECT count(DISTINCT actor_user_id) || ' ' || min(actor_user_id::text) FROM audit_log"),
            "1 " + text(admin_id));

  EXPECT_EQ(send(root, Method::delete_, "/acme/eab").status, 204);
  EXPECT_EQ(send(root, Method::get, "/acme/eab").body, "null");
  // Nothing to delete is no failure, and still audited.
  EXPECT_EQ(send(root, Method::delete_, "/acme/eab").status, 204);
  EXPECT_EQ(audited("admin.acme.eab.delete"), "acme_provider zerossl {};acme_provider zerossl {}");
  // A new binding is a new row.
  ASSERT_EQ(send(root, Method::post, "/acme/eab", set_body("zerossl", "kid-3", "AAAA")).status, 204);
  EXPECT_NE(value("SELECT id FROM acme_eab_credentials"), id);
}

// Covers the check of the contact address, then the job and audit row that an accepted request
// leaves behind.
TEST_F(AcmeEabTest, RegistrationQueuesAJobPerRequest) {
  struct Case {
    std::string email;
    int status;
  };
  // The check is loose: after trimming, the address needs an '@' and a length of 1 to 320, so a
  // lone "@" passes. "@b.cd" adds five characters, which makes 316 + 5 = 321 too long and 315 + 5
  // = 320 just allowed.
  const std::vector<Case> cases = {
      {" ops@panel.test ", 202}, {"@", 202},       {"nope", 422},
      {"   ", 422},              {std::string(316, 'a') + "@b.cd", 422}, {std::string(315, 'a') + "@b.cd", 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email.substr(0, 20));
    const Reply r = send(root, Method::post, "/acme/eab/register",
                         R"({"contact_email":)" + hv::json::to_string(c.email) + "}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422)
      EXPECT_EQ(problem_detail(r), "input validation: contact_email: must be a syntactically valid email (1..=320 chars "
                                   "containing '@')");
  }
  // One job for each of the three accepted addresses; the refused ones queue nothing.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 3);

  // The job's payload, and the audit row that names the job and carries its correlation id.
  const Reply r = send(root, Method::post, "/acme/eab/register", R"({"contact_email":"  admin@panel.test\n"})");
  ASSERT_EQ(r.status, 202);
  const auto answer = body_of(r).as_object();
  ASSERT_EQ(answer.size(), 1u);
  const std::string job(answer.at("job_id").as_string());
  // The "\n" in the raw string above is a JSON escape, so the server receives a real newline and
  // trims it with the blanks.
  EXPECT_EQ(value("SELECT kind || ' ' || status || ' ' || payload::text FROM jobs WHERE id = '" + job + "'"),
            R"(acme_eab_register pending {"host_id": null, "contact_email": "admin@panel.test"})");
  // The audit row is reached only through the shared correlation id, so a mismatch there would
  // leave nothing to compare.
  EXPECT_EQ(value("SELECT a.target_kind || ' ' || a.target_id || ' ' || a.details::text FROM audit_log a JOIN jobs j "
                  "ON j.correlation_id = a.correlation_id WHERE j.id = '" + job + "'"),
            R"(acme_provider zerossl {"job_id": ")" + job + R"(", "contact_email": "admin@panel.test"})");
  EXPECT_EQ(count("SELECT count(DISTINCT id) FROM jobs"), 4);
}

// Sends the key through accepted and refused requests, then searches the answers, the audit and
// job rows and the captured log for it.
TEST_F(AcmeEabTest, TheKeyIsInNoAnswerRowPayloadOrLogLine) {
  const Bytes key = {0x5e, 0xc4, 0xe7, 0x5e, 0xc4, 0xe7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const std::string b64 = standard_b64(key);
  const std::string b64url = acme::jose::b64url(key);
  const auto filter = hv::log::parse_filter("trace");
  ASSERT_TRUE(filter);
  // Trace level lets the least important log lines through too, so the search covers them. The
  // filter is set before the capture begins.
  hv::log::init(*filter);
  testing::internal::CaptureStdout();
  std::string answers;
  // Two accepted encodings, then four refusals that each carry the key: a symbol outside the
  // alphabet, a wrong provider, a missing eab_kid, and JSON without its closing brace. Error texts
  // that quote their input would show up here.
  for (const auto& body : {set_body("zerossl", "kid-1", b64), set_body("zerossl", "kid-1", b64url),
                           set_body("zerossl", "kid-1", b64 + "!"), set_body("Zerossl", "kid-1", b64),
                           std::string(R"({"provider":"zerossl","eab_hmac_key_b64":")" + b64 + "\"}"),
                           std::string(R"({"provider":"zerossl","eab_kid":"k","eab_hmac_key_b64":")" + b64 + "\"")})
    answers += send(root, Method::post, "/acme/eab", body).body;
  answers += send(root, Method::get, "/acme/eab").body;
  answers += send(root, Method::post, "/acme/eab/register", R"({"contact_email":"ops@panel.test"})").body;
  const std::string out = testing::internal::GetCapturedStdout();
  // The logger is shared by the whole process, so the default filter is put back for the tests
  // that follow.
  hv::log::init(hv::log::Filter{});
  // Shows that the key really was accepted, without which the searches below would prove little,
  // and that the refused posts did not change it.
  EXPECT_EQ(stored_key(), key);

  // In SQL, text joined to NULL is NULL and string_agg skips it; without coalesce the payload of a
  // job that has no error would drop out of the search.
  const std::string rows = value("SELECT string_agg(details::text, ' ') FROM audit_log") + " " +
                           value("SELECT string_agg(payload::text || coalesce(error, ''), ' ') FROM jobs");
  // The 12-character prefix also catches a key that was cut short before it was written out.
  for (const std::string& secret : {b64, b64url, b64.substr(0, 12)}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(answers.find(secret), std::string::npos) << answers;
    EXPECT_EQ(rows.find(secret), std::string::npos) << rows;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
  // The first three key bytes in hex, for a key printed as bytes instead of base64.
  EXPECT_EQ(answers.find("5ec4e7"), std::string::npos);
  EXPECT_EQ(rows.find("5ec4e7"), std::string::npos);
}

// The binding of the test authority stored through the API, then the registration through the
// API, run by the workers against the authority that demands the binding.
class AcmeEabRegistration : public AcmeEabTest {
 protected:
  jobstest::LocalHost host;
  void SetUp() override {
    AcmeEabTest::SetUp();
    acme::TransportOptions transport;
    // The test authority's certificate comes from its own CA, which the transport has to trust for
    // the TLS connection to succeed.
    transport.extra_ca_pem = hv::test::pebble().ca_pem;
    state.acme_transport = std::make_shared<const acme::TransportOptions>(transport);
    state.zerossl_directory_url = std::make_shared<const std::string>(hv::test::pebble().eab_directory_url);
    // The base SetUp() has already served with the state as it was, so the listener is started
    // again with the transport and directory in place and root is taken anew. The workers start
    // last, from the finished state.
    serve();
    root = admin();
    host.start_workers(ioc, state);
  }
  void TearDown() override {
    // Needs the database handle in the state, so the workers stop before the base class tears
    // down; the host itself is stopped after that.
    host.stop_workers(ioc, *state.db);
    AcmeEabTest::TearDown();
    host.stop(ioc);
  }

  // The job's status once it has a final one (the workers run meanwhile).
  std::string final_status(const std::string& job) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // its parameters in its frame, while captures live in the lambda object and can be gone when
    // it resumes.
    return run([](AcmeEabRegistration* self, std::string job) -> asio::awaitable<std::string> {
      // Shorter than the 150 s given to run(), so a job that hangs returns its current status,
      // such as "pending", and the caller's comparison shows it.
      const auto until = std::chrono::steady_clock::now() + 120s;
      for (;;) {
        const std::string status = self->value("SELECT status FROM jobs WHERE id = '" + job + "'");
        if (status == "succeeded" || status == "failed" || std::chrono::steady_clock::now() > until) co_return status;
        // Waiting on a timer instead of sleeping leaves the io_context free between polls.
        // as_tuple hands back the error code instead of throwing.
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }(this, job), 150s);
  }
};

// Runs the registration twice, first with no binding and then with the authority's own, so the
// success can be put down to the stored row.
TEST_F(AcmeEabRegistration, TheStoredBindingRegistersTheAccount) {
  const auto& p = hv::test::pebble();
  // Without a binding the job fails and says what to do.
  const Reply early = send(root, Method::post, "/acme/eab/register", R"({"contact_email":"ops@panel.test"})");
  ASSERT_EQ(early.status, 202) << early.body;
  const std::string first(body_of(early).at("job_id").as_string());
  EXPECT_EQ(final_status(first), "failed");
  EXPECT_EQ(value("SELECT error FROM jobs WHERE id = '" + first + "'"),
            "validation: acme_eab_credentials: no zerossl EAB row; admin must POST /admin/v1/acme/eab first");

  // The blanks around the kid are deliberate: the authority knows it without them, so the
  // registration depends on the trimmed value being stored.
  ASSERT_EQ(send(root, Method::post, "/acme/eab", set_body("zerossl", " " + p.eab_kid + " ", p.eab_hmac_key)).status,
            204);
  const Reply r = send(root, Method::post, "/acme/eab/register", R"({"contact_email":"ops@panel.test"})");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string job(body_of(r).at("job_id").as_string());
  // The second request gets a job of its own; the failed one is not reused.
  EXPECT_NE(job, first);
  ASSERT_EQ(final_status(job), "succeeded") << value("SELECT error FROM jobs WHERE id = '" + job + "'");
  // The account is recorded under the contact address from the request and the directory set in
  // SetUp().
  EXPECT_EQ(value("SELECT account_email || ' ' || directory_url FROM acme_accounts"),
            "ops@panel.test " + p.eab_directory_url);
}

}  // namespace
}  // namespace admintest
