#include "daemon/validate/validate.hpp"

#include "common/text.hpp"
#include "daemon/runtime/resolve.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace halvenord::validate {

namespace {

constexpr std::string_view runtime_enabled_sql =
    "SELECT true FROM runtime_versions WHERE runtime = $1 AND version = $2 AND enabled LIMIT 1";

std::unexpected<FieldError> refuse(std::string_view field, std::string message) {
  return std::unexpected(FieldError{std::string(field), std::move(message)});
}

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every byte is an ASCII letter, a digit or one of `extra`.
bool only(std::string_view text, std::string_view extra) noexcept {
  return std::ranges::all_of(text, [&](char c) { return is_alnum(c) || extra.find(c) != std::string_view::npos; });
}

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

hv::Result<std::string, FieldError> hostname(std::string_view text) {
  constexpr std::string_view field = "hostname";
  if (text.empty() || text.size() > 253) return refuse(field, "must be 1-253 characters");
  const auto implausible = [&] {
    return refuse(field, "must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no '..')");
  };
  if (!only(text, ".-") || text.front() == '-' || text.back() == '-' ||
      text.find("..") != std::string_view::npos) {
    return implausible();
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = std::min(text.find('.', start), text.size());
    const auto label = text.substr(start, dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return implausible();
    if (label.size() > 63) return refuse(field, "each label must be at most 63 characters");
    start = dot + 1;
  }
  return hv::text::ascii_lower(text);
}

hv::Result<std::string, FieldError> domain(std::string_view text) {
  constexpr std::string_view field = "domain";
  if (text.empty()) return refuse(field, "must not be empty");
  if (text.size() > 253) return refuse(field, "must be at most 253 characters");
  if (text.find('.') == std::string_view::npos) return refuse(field, "must contain '.'");
  if (!only(text, ".-")) return refuse(field, "must match [a-zA-Z0-9.-]+");
  auto name = hostname(text);
  if (!name) return refuse(field, std::move(name).error().message);
  return name;
}

namespace {

// One character as it is quoted in messages: between single quotes, with \t \r \n \0 \' \\
// and \u{hex} for other control characters; any other character as itself.
std::string quoted_char(std::string_view utf8, char32_t cp) {
  switch (cp) {
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\0': return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (is_control(cp)) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(cp));
  return fmt::format("'{}'", utf8);
}

// The code point that starts `text` and the length of its UTF-8 sequence (the text is valid
// UTF-8; a stray byte counts as one character of its own value).
std::pair<char32_t, std::size_t> first_char(std::string_view text) {
  const auto b = static_cast<unsigned char>(text[0]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || len > text.size()) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {cp, len};
}

}  // namespace

Check host_name(std::string_view text) {
  constexpr std::string_view field = "hostname";
  if (text.empty() || text.size() > 253) return refuse(field, "must be 1..=253 chars");
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = first_char(text.substr(i));
    const bool allowed = cp < 0x80 && (is_alnum(static_cast<char>(cp)) || cp == '-' || cp == '.');
    if (!allowed) return refuse(field, "forbidden char " + quoted_char(text.substr(i, len), cp));
    i += len;
  }
  return {};
}

Check host_address(std::string_view text) {
  constexpr std::string_view field = "address";
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse(field, "must be host:port");
  if (auto host = host_name(text.substr(0, colon)); !host) return host;
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size())
    return refuse(field, "port must be 1..=65535");
  if (value == 0) return refuse(field, "port must be > 0");
  return {};
}

Check php_version(std::string_view version) {
  constexpr std::array<std::string_view, 5> supported = {"7.4", "8.0", "8.1", "8.2", "8.3"};
  if (std::ranges::find(supported, version) == supported.end()) {
    return refuse("php_version", fmt::format("unsupported version {}; supported: 74, 80, 81, 82, 83", version));
  }
  return {};
}

Check php_versions(std::span<const std::string> versions) {
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (!php_version(versions[i]))
      return refuse("allowed_php_versions",
                    fmt::format("unsupported version {}; supported: 7.4, 8.0, 8.1, 8.2, 8.3", versions[i]));
    if (std::ranges::count(versions.first(i), versions[i]) > 0)
      return refuse("allowed_php_versions", fmt::format("version {} is listed twice", versions[i]));
  }
  return {};
}

Check single_line(std::string_view field, std::string_view text) {
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return refuse(field, "must be a single line without control characters");
  }
  return {};
}

Check config_path(std::string_view field, std::string_view text) {
  if (text.empty() || text.size() > 4096 || text.front() != '/' || text.find("..") != std::string_view::npos ||
      !only(text, "._-/+@")) {
    return refuse(field, "must be an absolute path of letters, digits, '.', '_', '-', '/', '+', '@' without '..'");
  }
  return {};
}

Check os_name(std::string_view field, std::string_view text) {
  if (text.empty() || text.size() > 32 || text.front() == '-' || !only(text, "_-.")) {
    return refuse(field, "must be 1-32 letters, digits, '_', '-', '.', not beginning with '-'");
  }
  return {};
}

Check slug(std::string_view slug) {
  constexpr std::string_view field = "slug";
  if (slug.empty()) return refuse(field, "must not be empty");
  if (slug.size() > 63) return refuse(field, "must be at most 63 characters");
  if (!only(slug, "-_")) return refuse(field, "must contain only alphanumeric characters, hyphens, and underscores");
  return {};
}

Check app_type(std::string_view app_type) {
  if (app_type != "php" && app_type != "static" && app_type != "node" && app_type != "python") {
    return refuse("app_type", "must be 'php', 'static', 'node', or 'python'");
  }
  return {};
}

Check initial_domain(std::string_view domain) {
  if (domain.empty()) return refuse("initial_domain", "must not be empty");
  if (domain.size() > 253) return refuse("initial_domain", "must be at most 253 characters");
  return {};
}

Check python_app(bool is_python, std::string_view app_startup, std::optional<std::string_view> app_server) {
  if (!is_python) {
    if (auto parsed = runtime::resolve::node_command(app_startup); !parsed) {
      return refuse("app_startup", std::move(parsed).error());
    }
    return {};
  }
  if (auto parsed = runtime::resolve::python_command(app_startup); !parsed) {
    return refuse("app_startup", std::move(parsed).error());
  }
  if (!app_server) return refuse("app_server", "required for python sites");
  if (*app_server != "gunicorn" && *app_server != "uvicorn") {
    return refuse("app_server", "must be 'gunicorn' or 'uvicorn'");
  }
  return {};
}

boost::asio::awaitable<hv::Result<void, ApiError>> runtime_enabled(pg::Pool pool, std::string runtime,
                                                                  std::string version) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(ApiError::db(conn.error().message()));
  auto row = co_await conn->query_opt(runtime_enabled_sql, runtime, version);
  if (!row) co_return std::unexpected(ApiError::db(row.error().message()));
  if (!*row) {
    co_return std::unexpected(
        ApiError::input_validation("runtime_version", fmt::format("no enabled {} runtime version '{}'", runtime, version)));
  }
  co_return hv::Result<void, ApiError>();
}

Check file_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 10) return refuse("file_extension", "must be 1-10 characters");
  if (!only(ext, "")) return refuse("file_extension", "letters and digits only (no dot)");
  return {};
}

Check target_url(std::string_view url) {
  constexpr std::string_view field = "target_url";
  if (url.empty() || url.size() > 2048) return refuse(field, "must be 1-2048 characters");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return refuse(field, "must start with http:// or https://");
  }
  const auto bad_chars = [&] {
    return refuse(field, "must not contain whitespace, control chars, braces, backslash, semicolon or double-quote");
  };
  for (std::size_t i = 0; i < url.size();) {
    char32_t c = 0;
    const auto len = hv::text::decode_utf8(url, i, c);
    if (len == 0) {  // not UTF-8: judged byte by byte, and no such byte is a character we refuse
      ++i;
      continue;
    }
    if (hv::text::is_whitespace(c) || is_control(c) || c == '{' || c == '}' || c == '\\' || c == ';' || c == '"') {
      return bad_chars();
    }
    i += len;
  }
  return {};
}

Check redirect_kind(std::string_view kind) {
  if (kind != "permanent_301" && kind != "temporary_302") {
    return refuse("kind", "must be 'permanent_301' or 'temporary_302'");
  }
  return {};
}

Check error_page_code(std::int64_t code) {
  constexpr std::array<std::int64_t, 6> accepted = {401, 403, 404, 500, 502, 503};
  if (std::ranges::find(accepted, code) == accepted.end()) {
    return refuse("http_code", "must be one of 401,403,404,500,502,503");
  }
  return {};
}

Check page_path(std::string_view path) {
  constexpr std::string_view field = "page_path";
  if (path.empty() || path.size() > 256 || path.front() != '/') {
    return refuse(field, "must start with '/', be non-empty and <=256 chars");
  }
  if (path.find("..") != std::string_view::npos) return refuse(field, "must not contain '..'");
  if (!only(path, "._/-")) return refuse(field, "only letters, digits, '.', '_', '/', '-' allowed");
  return {};
}

Check ip_action(std::string_view action) {
  if (action != "allow" && action != "deny") return refuse("action", "must be 'allow' or 'deny'");
  return {};
}

namespace {

// An IPv6 address as RFC 5952 writes it: lower-case hexadecimal without leading zeros, the
// longest run of two or more zero groups (the first of equal runs) as "::", and an IPv4-mapped
// address with its IPv4 part in dotted decimal.
std::string ipv6_text(const std::array<unsigned char, 16>& a) {
  std::array<unsigned, 8> group{};
  for (std::size_t i = 0; i < 8; ++i) group[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];
  if (std::all_of(group.begin(), group.begin() + 5, [](unsigned g) { return g == 0; }) && group[5] == 0xffff)
    return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && group[end] == 0) ++end;
    if (end - i > best_len) best = i, best_len = end - i;
    i = end;
  }
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", group[i]);
  }
  return out;
}

}  // namespace

hv::Result<std::string, FieldError> cidr(std::string_view text) {
  const auto invalid = [] {
    return refuse("cidr", "must be a valid IPv4/IPv6 address or CIDR (e.g. 203.0.113.0/24)");
  };
  if (text.empty() || text.size() > 43) return invalid();
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  // inet_pton takes exactly the text forms we accept: dotted quads without leading zeros, and
  // RFC 4291 IPv6 text (a trailing dotted quad included) without zone or brackets. An
  // address written with ':' is IPv6, an IPv4-mapped one too.
  const bool v6 = address.find(':') != std::string::npos;
  std::array<unsigned char, 16> buf{};
  if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), buf.data()) != 1) return invalid();
  const std::string canonical = v6 ? ipv6_text(buf) : fmt::format("{}.{}.{}.{}", buf[0], buf[1], buf[2], buf[3]);
  if (slash == std::string_view::npos) return canonical;

  auto prefix = text.substr(slash + 1);
  if (prefix.find('/') != std::string_view::npos) return invalid();
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  if (prefix.empty() || !std::ranges::all_of(prefix, [](char c) { return c >= '0' && c <= '9'; })) return invalid();
  const auto digits = prefix.find_first_not_of('0');
  const auto significant = digits == std::string_view::npos ? std::string_view("0") : prefix.substr(digits);
  unsigned bits = 0;
  if (significant.size() > 3 || std::from_chars(significant.begin(), significant.end(), bits).ec != std::errc{} ||
      bits > 255 || bits > (v6 ? 128U : 32U)) {
    return invalid();
  }
  return fmt::format("{}/{}", canonical, bits);
}

Check ip_rule_note(std::string_view note) {
  if (note.size() > 256) return refuse("note", "must be <= 256 chars");
  return {};
}

Check location(std::string_view location) {
  constexpr std::string_view field = "location";
  if (location.empty() || location.size() > 256 || location.front() != '/') {
    return refuse(field, "must start with '/' and be <=256 chars");
  }
  if (location.find("..") != std::string_view::npos) return refuse(field, "must not contain '..'");
  if (!only(location, "._/-")) return refuse(field, "only letters, digits, '.', '_', '/', '-' allowed");
  // The site's own "location /" already holds that prefix: nginx refuses a second one.
  if (location == "/") return refuse(field, "must name a path below '/'");
  return {};
}

Check basic_auth_username(std::string_view username) {
  if (username.empty() || username.size() > 64) return refuse("username", "must be 1-64 characters");
  if (!only(username, "._-")) return refuse("username", "only letters, digits, '.', '_', '-' allowed");
  return {};
}

Check realm(std::string_view realm) {
  constexpr std::string_view field = "realm";
  if (realm.empty() || realm.size() > 64) return refuse(field, "must be 1-64 characters");
  if (!std::ranges::all_of(realm, [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; })) {
    return refuse(field, "printable ASCII only, no double-quote or backslash");
  }
  // nginx expands variables in the realm (an unknown one fails the whole configuration), and
  // the realm "off" switches the protection off.
  if (realm.find('$') != std::string_view::npos) return refuse(field, "must not contain '$'");
  if (realm == "off") return refuse(field, "must not be 'off'");
  return {};
}

Check basic_auth_password(std::string_view password) {
  if (password.empty() || password.size() > 256) return refuse("password", "must be 1-256 characters");
  return {};
}

}  // namespace halvenord::validate
