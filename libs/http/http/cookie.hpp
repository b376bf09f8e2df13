#pragma once
// Cookies: reading the Cookie request header and building Set-Cookie values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Cookie {
  std::string name;
  std::string value;
};

// Parses one Cookie header value ("a=1; b=2"). Pairs without "=" or with an empty name are
// skipped; a value in double quotes loses its quotes.
std::vector<Cookie> parse_cookie_header(std::string_view header);

enum class SameSite { strict, lax, none };

// A Set-Cookie value, written as "name=value" followed by the attributes that are set, in
// this order: Secure, HttpOnly, SameSite, Path, Domain, Max-Age, Expires.
//   SetCookie{.name = "sid", .value = token, .secure = true, .http_only = true,
//             .same_site = SameSite::strict, .path = "/"}.to_string()
//   == "sid=<token>; Secure; HttpOnly; SameSite=Strict; Path=/"
struct SetCookie {
  std::string name;
  std::string value;
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;
  std::optional<std::string> path;
  std::optional<std::string> domain;
  std::optional<std::int64_t> max_age;  // seconds
  std::optional<std::string> expires;   // an HTTP date, written as given

  std::string to_string() const;
};

}  // namespace http
