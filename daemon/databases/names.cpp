/*
 * Decides by plain byte comparisons whether a text may name a database or a database user. The
 * checks run from cheap to specific, and the first one that fails is turned into an error on the
 * field the caller passed in. Letters and digits are explicit ASCII ranges, so the locale has no
 * effect and a UTF-8 letter such as é is refused.
 */
#include "daemon/databases/names.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace halvenord::databases {

namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

hv::Result<void, ApiError> refuse(std::string_view field, std::string message) {
  return std::unexpected(ApiError::input_validation(std::string(field), std::move(message)));
}

}  // namespace

bool reserved_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> reserved{
      "mysql", "sys", "information_schema", "performance_schema", "phpmyadmin", "pdns", "root", "mariadb.sys",
      "debian-sys-maint"};
  return std::any_of(reserved.begin(), reserved.end(), [&](std::string_view r) {
    // The size test has to come first: std::equal reads r.size() bytes from name, which would run
    // past the end of a shorter one.
    return r.size() == name.size() && std::equal(r.begin(), r.end(), name.begin(), [](char a, char b) {
             const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
             return lower(a) == lower(b);
           });
  });
}

hv::Result<void, ApiError> validate_db_name(std::string_view name, std::string_view field) {
  if (name.empty()) return refuse(field, "must not be empty");
  if (name.size() > 64) return refuse(field, "must be at most 64 characters (MariaDB limit)");
  if (!letter(name.front()) && name.front() != '_') return refuse(field, "must start with a letter or underscore (not a digit)");
  if (!std::all_of(name.begin(), name.end(), [](char c) { return letter(c) || digit(c) || c == '_'; }))
    return refuse(field, "must contain only alphanumeric characters and underscores");
  // A name such as "mariadb.sys" never gets this far, since its dot already failed the character
  // rule; "MySQL" does and is refused here.
  if (reserved_name(name)) return refuse(field, "is reserved for the database server");
  return {};
}

}  // namespace halvenord::databases
