#pragma once
// The Git settings of a site, checked where they are stored and again before they reach Git:
// a branch or remote that Git could read as an option, or as more than one name, never gets
// there.
#include "daemon/validate/validate.hpp"

#include <string_view>

namespace halvenord::validate {

inline constexpr std::size_t git_branch_max = 128;
inline constexpr std::size_t git_remote_max = 2048;

// A branch, as `git check-ref-format --branch` takes one: 1-128 bytes of ASCII letters, digits,
// '.', '/', '_' and '-'; not beginning with '-', not "HEAD", without "..", not ending in '.';
// every '/'-separated component non-empty (so no leading, trailing or doubled '/'), not
// beginning with '.' and not ending in ".lock". Message "invalid characters" on `field`.
Check git_branch(std::string_view field, std::string_view branch);

// A remote: "https://" [userinfo "@"] host [":" port 1-65535] "/" path, or "git@" host ":" path; at most
// 2048 bytes, no blank or control character anywhere, a host that does not begin with '-'.
// Messages on `field`: "must be https:// or git@", "too long", "must be https://host[:port]/path
// or git@host:path".
Check git_remote(std::string_view field, std::string_view url);

}  // namespace halvenord::validate
