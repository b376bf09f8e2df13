#pragma once
// The texts of the file manager that the routes read and make without the helper: mode texts,
// the path rule, archive formats and destinations, temporary tokens, and the names of the trash.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::routes::user::files {

// An octal mode text ("0644", "755", "+755") as the 16-bit mode sent to the helper: leading
// "0"s dropped, then one optional "+", then a non-empty run of octal digits worth at most
// 65535. nullopt for anything else ("0", "", "-755", "0o755", "8", " 644").
std::optional<std::uint16_t> mode_from_text(std::string_view text);
// The same, refused as InputValidation on "mode" with "invalid octal mode: {text}".
hv::Result<std::uint16_t, ApiError> parse_mode(std::string_view text);

// A path of the home as a client may name it: not absolute, no ".." component, no NUL or other
// control character; "" names the home itself. Otherwise InputValidation on `field` with "must
// be a relative path inside the home directory". A path longer than `max_rel_path_bytes`, or
// with more than `max_rel_path_levels` components, is refused too ("must be at most 4096 bytes
// long", "must be at most 256 levels deep"): no route makes or names a tree deeper than that.
inline constexpr std::size_t max_rel_path_bytes = 4096;
inline constexpr std::size_t max_rel_path_levels = 256;
std::optional<ApiError> check_rel_path(std::string_view field, std::string_view path);
// A path that names an entry of the home, not the home itself: a path whose every component is
// empty or "." ("", ".", "./", ".//.") is refused as InputValidation on `field` with "must not be
// the home directory itself". For the routes that delete, move or trash what they name.
std::optional<ApiError> check_not_home(std::string_view field, std::string_view path);

// The archive format a path names by its ending, without regard to case: ".zip" -> "zip",
// ".tar.gz" or ".tgz" -> "tar.gz", ".tar" -> "tar"; nullopt otherwise (and under 4 bytes).
std::optional<std::string> infer_archive_format(std::string_view path);
// The text before the last "/"; "" when there is none or it is the first character.
std::string parent_rel_path(std::string_view path);
// 16 lower-case hexadecimal characters: the start of a fresh version-4 UUID's simple text.
std::string new_temp_token();

// ---- the trash ----

inline constexpr std::string_view trash_dir = ".trash";
inline constexpr std::uint16_t trash_dir_mode = 0700;

// The last component of `path` once trailing "/" are removed; nullopt when that is "", "." or
// "..".
std::optional<std::string> base_name(std::string_view path);
// ".trash/{secs}__{8 hex}__{base}": the path of an entry trashed at `unix_secs`.
std::string trash_entry_path(std::int64_t unix_secs, std::string_view base);

// An entry of the trash as the listing shows it.
struct TrashItem {
  std::optional<std::int64_t> deleted_at;  // the first field when it is a signed decimal integer
  std::string original_name;               // the text after the first two "__" (or one), or the name
};
TrashItem split_trash_name(std::string_view name);
// Whether `name` has the form "{digits}__{8 lower-case hex}__{something}" (no control character).
bool is_trash_entry_name(std::string_view name);

// A target split at its last "/": the directory ("" for the home) and the leaf.
struct ParentAndLeaf {
  std::string parent;
  std::string leaf;
};
ParentAndLeaf split_parent(std::string_view path);

}  // namespace halvenord::routes::user::files
