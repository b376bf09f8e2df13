#pragma once
// Field rules: every text a user (or an administrator) hands us is checked here before it
// is stored, and checked again before it reaches a configuration file. The nginx master and
// the PHP-FPM master run as root, so a stray newline, ';' or brace in a value would add
// directives of the user's choosing: the templates print values literally and rely on these
// rules alone.
//
// Each rule is a pure function. A refusal is a FieldError carrying the field it names and the
// message the API answers with; routes turn it into ApiError::input_validation (422 on that
// field), jobs into JobError::validation. Lengths count bytes of the UTF-8 text.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pg {
class Pool;
}

namespace halvenord::validate {

struct FieldError {
  std::string field;
  std::string message;
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

using Check = hv::Result<void, FieldError>;

// ---- names and versions ----

// A host name: 1-253 bytes of ASCII letters, digits, '.' and '-'; no leading or trailing '-',
// no "..", no empty label, no label beginning or ending with '-' and none longer than 63 bytes
// ("each label must be at most 63 characters", as DNS allows). Field "hostname". Gives
// the name in lower case (nginx compares names without regard to case).
hv::Result<std::string, FieldError> hostname(std::string_view text);

// A name to prove and attach to a site (field "domain"): not empty ("must not be empty"), at
// most 253 bytes ("must be at most 253 characters"), with a '.' ("must contain '.'"), of ASCII
// letters, digits, '.' and '-' only ("must match [a-zA-Z0-9.-]+"), and then a host name as
// `hostname` has it (its message), since the jobs that serve it hold it to that rule. Gives
// the name in lower case.
hv::Result<std::string, FieldError> domain(std::string_view text);

// A registered host's name (the TLS server name of its helper): 1-253 bytes ("must be 1..=253
// chars"), each character an ASCII letter, digit, '-' or '.'; the first other one is named,
// quoted and escaped: "forbidden char '_'", "forbidden char '\\t'". Labels are not checked and
// letter case is kept. Field "hostname".
Check host_name(std::string_view text);
// A host's helper address "host:port", split at the last ':': without one, field "address"
// "must be host:port"; the host part by host_name (field "hostname"); the port a decimal
// unsigned 16-bit number (a leading '+' allowed), else "port must be 1..=65535", and not 0
// ("port must be > 0"). IPv6 literals are not taken (the bracket fails the host rule).
Check host_address(std::string_view text);

// The PHP versions the platform installs: "7.4", "8.0", "8.1", "8.2", "8.3". Field "php_version".
Check php_version(std::string_view version);
// A list of PHP versions a package allows (they name pool paths and vhosts of its accounts'
// sites): each one of the versions above, none twice. Field "allowed_php_versions".
Check php_versions(std::span<const std::string> versions);
// The version a site without one of its own runs.
inline constexpr std::string_view default_php_version = "8.3";

// One line of text: no C0 control character (U+0000 to U+001F) and no DEL. `field` names it.
Check single_line(std::string_view field, std::string_view text);

// An absolute path that may be printed unquoted into a configuration file: 1-4096 bytes,
// beginning with '/', of ASCII letters, digits, '.', '_', '-', '/', '+' and '@', with no
// "..". `field` names it.
Check config_path(std::string_view field, std::string_view text);

// A Unix user or group name as a pool or unit names it: 1-32 bytes of ASCII letters, digits,
// '_', '-' and '.', not beginning with '-'. `field` names it.
Check os_name(std::string_view field, std::string_view text);

// ---- a new site ----

Check slug(std::string_view slug);                      // field "slug"
Check app_type(std::string_view app_type);              // field "app_type"
Check initial_domain(std::string_view domain);          // field "initial_domain" (length only)

// The start settings of a Node (is_python false) or Python application: app_startup through
// the runtime's parser (its message on field "app_startup"); for Python, app_server "gunicorn"
// or "uvicorn" (field "app_server").
Check python_app(bool is_python, std::string_view app_startup, std::optional<std::string_view> app_server);

// The runtime version a Node or Python site asks for must be registered and enabled:
// InputValidation on "runtime_version" "no enabled {runtime} runtime version '{version}'", or
// Db with the database error's text. `runtime` is "node" or "python".
boost::asio::awaitable<hv::Result<void, ApiError>> runtime_enabled(pg::Pool pool, std::string runtime,
                                                                  std::string version);

// ---- web rules ----

Check file_extension(std::string_view ext);             // field "file_extension"
Check target_url(std::string_view url);                 // field "target_url"
Check redirect_kind(std::string_view kind);             // field "kind"
Check error_page_code(std::int64_t code);               // field "http_code"
Check page_path(std::string_view path);                 // field "page_path"
Check ip_action(std::string_view action);               // field "action"
// An IPv4 or IPv6 address, alone or with a prefix length (an optional '+' and leading zeros
// allowed). Field "cidr". Gives its canonical form, which is what we store, compare and hand
// to nginx: the prefix in plain decimal and IPv6 as RFC 5952 writes it ("10.0.0.0/+024" gives
// "10.0.0.0/24", "2001:DB8:0::1/064" gives "2001:db8::1/64"). Host bits below the prefix stay.
hv::Result<std::string, FieldError> cidr(std::string_view text);
Check ip_rule_note(std::string_view note);              // field "note"
Check location(std::string_view location);              // field "location"
Check basic_auth_username(std::string_view username);   // field "username"
Check realm(std::string_view realm);                    // field "realm"
Check basic_auth_password(std::string_view password);   // field "password"

}  // namespace halvenord::validate
