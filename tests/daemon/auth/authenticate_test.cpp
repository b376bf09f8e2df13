// The two header readers of request authentication.
#include "daemon/auth/authenticate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using halvenord::auth::bearer_token;
using halvenord::auth::session_cookie;

// Repeated names are kept in the given order. The cases about the first header need this, as
// replacing an earlier field would leave them with one header.
http::Headers with(std::vector<std::pair<std::string, std::string>> fields) {
  http::Headers h;
  for (auto& [k, v] : fields) h.add(k, v);
  return h;
}

struct BearerCase {
  // Appears in the failure message, since all cases run in one loop.
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> expected;
};

TEST(BearerToken, TakesTheRestOfTheFirstAuthorizationHeaderAfterBearerSpace) {
  // The scheme and its space take seven characters and the remainder is returned untouched, so
  // "Bearer  hv_pat_abc" gives " hv_pat_abc" with the blank in front. The reader does not judge
  // the token; that is left to the lookup. A byte above 126 makes the whole header count as
  // absent, and a later header is not tried.
  const std::vector<BearerCase> cases = {
      {"plain", {{"Authorization", "Bearer hv_pat_abc"}}, "hv_pat_abc"},
      {"header name in any case", {{"AUTHORIZATION", "Bearer x"}}, "x"},
      {"scheme in lower case", {{"authorization", "bearer hv_pat_abc"}}, std::nullopt},
      {"nothing after the scheme", {{"authorization", "Bearer "}}, std::nullopt},
      {"two spaces keep the second", {{"authorization", "Bearer  hv_pat_abc"}}, " hv_pat_abc"},
      {"trailing blanks kept", {{"authorization", "Bearer abc\t"}}, "abc\t"},
      {"other scheme", {{"authorization", "Basic dXNlcjpwYXNz"}}, std::nullopt},
      {"only the first header counts", {{"authorization", "Basic x"}, {"authorization", "Bearer y"}}, std::nullopt},
      {"byte above 126", {{"authorization", "Bearer abc\xC3\xA9"}}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bearer_token(with(c.headers)), c.expected) << c.name;
  }
}

struct CookieCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty when no usable cookie of that name is found.
  std::optional<std::string> expected;
};

TEST(SessionCookie, ReadsTheNamedCookieOfTheFirstCookieHeaderAsWritten) {
  // The header is cut at each ';', blanks round a piece are dropped, and the piece is split at its
  // first '='. So "hv_session_user=a=b" gives "a=b", while "hv_session_user =abc" has a name
  // ending in a blank and does not match. One byte above 126 spoils the whole header, even when it
  // sits in another cookie.
  const std::vector<CookieCase> cases = {
      {"alone", {{"cookie", "hv_session_user=abc"}}, "abc"},
      {"among others, blanks trimmed", {{"cookie", "a=1;  hv_session_user=abc ; b=2"}}, "abc"},
      {"empty value skipped for a later one", {{"cookie", "hv_session_user=; hv_session_user=second"}}, "second"},
      {"first good value wins", {{"cookie", "hv_session_user=one; hv_session_user=two"}}, "one"},
      {"space before the equals sign makes another name", {{"cookie", "hv_session_user =abc"}}, std::nullopt},
      {"name is case-sensitive", {{"cookie", "HV_SESSION_USER=abc"}}, std::nullopt},
      {"longer name", {{"cookie", "hv_session_user2=abc"}}, std::nullopt},
      {"quotes kept, nothing decoded", {{"cookie", "hv_session_user=\"a%20b\""}}, "\"a%20b\""},
      {"value with an equals sign", {{"cookie", "hv_session_user=a=b"}}, "a=b"},
      {"piece without equals skipped", {{"cookie", "hv_session_user; hv_session_user=x"}}, "x"},
      {"byte above 126 anywhere", {{"cookie", "other=\xC3\xA9; hv_session_user=abc"}}, std::nullopt},
      {"only the first cookie header", {{"cookie", "a=1"}, {"cookie", "hv_session_user=abc"}}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_cookie(with(c.headers), "hv_session_user"), c.expected) << c.name;
  }
}

}  // namespace
