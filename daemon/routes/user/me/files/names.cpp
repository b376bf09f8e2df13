/*
 * Checks, splits and builds the file manager's texts without touching the file system; the random
 * tokens are the one part that does not depend on the arguments alone. The path checks walk the
 * components between slashes, counting the empty one that an empty path or a trailing slash
 * leaves. For the trash, trash_entry_path builds a name, is_trash_entry_name accepts just that
 * form, and split_trash_name reads names leniently so that a foreign one can still be shown. A
 * change to the name form must be made in all three.
 */
#include "daemon/routes/user/me/files/names.hpp"

#include "daemon/routes/actions.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>

namespace halvenord::routes::user::files {

namespace {

// The 32 lower-case hexadecimal characters of a fresh random UUID.
std::string random_hex() {
  std::string text = boost::uuids::to_string(random_uuid());
  std::erase(text, '-');
  return text;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// The cast matters where char is signed: bytes from 0x80 up would be negative, compare below 0x20,
// and make UTF-8 names count as control characters.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

std::optional<std::uint16_t> mode_from_text(std::string_view text) {
  while (text.starts_with('0')) text.remove_prefix(1);
  // A text of zeros alone ends here, so "0" and "000" are refused.
  if (text.empty()) return std::nullopt;
  if (text == "+" || text == "-") return std::nullopt;
  // Zeros after the sign are kept, so "+0" gives 0 although "0" is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // Tested before the multiplication: 8191 * 8 + 7 is 65535, the largest 16-bit value. For
    // "0644" the value runs 6, 52, 420.
    if (value > 8191) return std::nullopt;
    value = value * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return static_cast<std::uint16_t>(value);
}

hv::Result<std::uint16_t, ApiError> parse_mode(std::string_view text) {
  if (auto mode = mode_from_text(text)) return *mode;
  return std::unexpected(ApiError::input_validation("mode", "invalid octal mode: " + std::string(text)));
}

std::optional<ApiError> check_rel_path(std::string_view field, std::string_view path) {
  bool bad = path.starts_with('/');
  for (char c : path) bad = bad || control(c);
  // The bound is inclusive so that the component after a trailing slash is visited too; start =
  // end + 1 then passes the size and ends the walk.
  for (std::size_t start = 0; !bad && start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    // The whole component is compared, so "a..b" and "..." pass.
    bad = path.substr(start, end - start) == "..";
    start = end + 1;
  }
  if (bad) return ApiError::input_validation(std::string(field), "must be a relative path inside the home directory");
  if (path.size() > max_rel_path_bytes)
    return ApiError::input_validation(std::string(field), "must be at most " + std::to_string(max_rel_path_bytes) + " bytes long");
  std::size_t levels = 0;
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(start, end - start);
    // Empty and "." components add no depth: "a//./b" counts as 2 levels.
    if (!part.empty() && part != ".") ++levels;
    start = end + 1;
  }
  if (levels > max_rel_path_levels)
    return ApiError::input_validation(std::string(field), "must be at most " + std::to_string(max_rel_path_levels) + " levels deep");
  return std::nullopt;
}

std::optional<ApiError> check_not_home(std::string_view field, std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(start, end - start);
    // One real component is enough. ".." counts as one here; refusing it is left to
    // check_rel_path.
    if (!part.empty() && part != ".") return std::nullopt;
    start = end + 1;
  }
  return ApiError::input_validation(std::string(field), "must not be the home directory itself");
}

std::optional<std::string> infer_archive_format(std::string_view path) {
  std::string lower(path);
  // Only ASCII letters are folded, so "Backup.TGZ" gives "tar.gz" whatever the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.size() < 4) return std::nullopt;
  if (lower.ends_with(".zip")) return "zip";
  if ((lower.size() >= 7 && lower.ends_with(".tar.gz")) || lower.ends_with(".tgz")) return "tar.gz";
  if (lower.ends_with(".tar")) return "tar";
  return std::nullopt;
}

std::string parent_rel_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

// The 13th digit of a version-4 UUID is fixed, so these 16 digits carry 60 random bits.
std::string new_temp_token() { return random_hex().substr(0, 16); }

std::optional<std::string> base_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "a/b//" gives "b", while "/" is stripped to nothing and gives nullopt.
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return std::string(base);
}

std::string trash_entry_path(std::int64_t unix_secs, std::string_view base) {
  // The random part keeps apart two entries of the same name trashed within one second. A negative
  // time would give a name that is_trash_entry_name refuses.
  return std::string(trash_dir) + "/" + std::to_string(unix_secs) + "__" + random_hex().substr(0, 8) + "__" +
         std::string(base);
}

TrashItem split_trash_name(std::string_view name) {
  TrashItem item;
  const auto first = name.find("__");
  const std::string_view head = first == std::string_view::npos ? name : name.substr(0, first);
  // A signed decimal integer: an optional sign, then one or more digits and nothing else.
  const bool signed_ = head.starts_with('+') || head.starts_with('-');
  const std::string_view digits = signed_ ? head.substr(1) : head;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) {
    // from_chars reads a minus sign itself, not a plus sign.
    const std::string_view text = head.starts_with('-') ? head : digits;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits leaves deleted_at empty instead of failing the split.
    if (ec == std::errc{} && end == text.data() + text.size()) item.deleted_at = value;
  }
  if (first == std::string_view::npos) {
    item.original_name = std::string(name);
    return item;
  }
  const std::string_view rest = name.substr(first + 2);
  const auto second = rest.find("__");
  // Later separators belong to the name: "1700000000__1a2b3c4d__my__file" gives "my__file". With a
  // single separator, "x__y" gives "y".
  item.original_name = std::string(second == std::string_view::npos ? rest : rest.substr(second + 2));
  return item;
}

bool is_trash_entry_name(std::string_view name) {
  for (char c : name)
    if (control(c)) return false;
  std::size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == 0 || name.substr(i, 2) != "__") return false;
  i += 2;
  // The bounds test inside the loop also keeps i within the name, which the substr after it needs
  // in order not to throw.
  for (std::size_t k = 0; k < 8; ++k, ++i)
    if (i >= name.size() || !lower_hex(name[i])) return false;
  if (name.substr(i, 2) != "__") return false;
  return name.size() > i + 2;
}

ParentAndLeaf split_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  // Trailing slashes are not stripped as in base_name: "a/b" gives "a" and "b", but "a/" gives "a"
  // and an empty leaf.
  if (slash == std::string_view::npos) return {{}, std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace halvenord::routes::user::files
