#pragma once
// Cookies: reading the Cookie request header and building Set-Cookie values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
//   SetCookie("sid", token).secure().http_only().same_site(SameSite::strict).path("/").to_string()
//   == "sid=<token>; Secure; HttpOnly; SameSite=Strict; Path=/"
class SetCookie {
 public:
  SetCookie(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}

  SetCookie& secure(bool on = true) { secure_ = on; return *this; }
  SetCookie& http_only(bool on = true) { http_only_ = on; return *this; }
  SetCookie& same_site(SameSite s) { same_site_ = s; return *this; }
  SetCookie& path(std::string p) { path_ = std::move(p); return *this; }
  SetCookie& domain(std::string d) { domain_ = std::move(d); return *this; }
  SetCookie& max_age(std::int64_t seconds) { max_age_ = seconds; return *this; }
  SetCookie& expires(std::string http_date) { expires_ = std::move(http_date); return *this; }

  std::string to_string() const;

 private:
  std::string name_;
  std::string value_;
  bool secure_ = false;
  bool http_only_ = false;
  std::optional<SameSite> same_site_;
  std::optional<std::string> path_;
  std::optional<std::string> domain_;
  std::optional<std::int64_t> max_age_;
  std::optional<std::string> expires_;
};

}  // namespace http
