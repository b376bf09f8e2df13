/*
 * Decides whether a branch name or a remote may be used, accepting or refusing the text as it
 * stands and never altering it. Each check stops at its first fault and returns a FieldError under
 * the caller's field name, or an empty result when the text passes. The remote check cuts out the
 * host and applies one host rule to both address forms.
 */
#include "daemon/validate/git.hpp"

#include <algorithm>
#include <string>

namespace halvenord::validate {

namespace {

std::unexpected<FieldError> refuse(std::string_view field, std::string message) {
  return std::unexpected(FieldError{std::string(field), std::move(message)});
}

bool ascii_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A host as Git's transports take it: not empty, not an option, no path or user separator.
bool plausible_host(std::string_view host) noexcept {
  return !host.empty() && host.front() != '-' &&
         std::ranges::all_of(host, [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

constexpr std::string_view remote_shape = "must be https://host[:port]/path or git@host:path";

}  // namespace

Check git_branch(std::string_view field, std::string_view branch) {
  const bool chars =
      std::ranges::all_of(branch, [](char c) { return ascii_alnum(c) || c == '.' || c == '/' || c == '_' || c == '-'; });
  // The empty test must come first: front() and back() need at least one byte.
  if (branch.empty() || branch.size() > git_branch_max || !chars || branch.front() == '-' || branch == "HEAD" ||
      branch.find("..") != std::string_view::npos || branch.back() == '.') {
    return refuse(field, "invalid characters");
  }
  // Each '/'-separated component: not empty, not beginning with '.', not ending in ".lock".
  std::size_t at = 0;
  for (;;) {
    const auto slash = branch.find('/', at);
    const std::string_view part = branch.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return refuse(field, "invalid characters");
    if (slash == std::string_view::npos) break;
    // After a trailing '/' this equals the size, so the next part is empty and refused: "a/" gives
    // "a", then "".
    at = slash + 1;
  }
  return {};
}

Check git_remote(std::string_view field, std::string_view url) {
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("git@")) return refuse(field, "must be https:// or git@");
  if (url.size() > git_remote_max) return refuse(field, "too long");
  // The cast keeps bytes from 0x80 up out of this test where char is signed; the host rule still
  // refuses them.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return refuse(field, std::string(remote_shape));
  }
  if (https) {
    const std::string_view rest = url.substr(8);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return refuse(field, std::string(remote_shape));
    std::string_view host = rest.substr(0, slash);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      const std::string_view port = host.substr(colon + 1);
      // Five digits at most, so std::stoi below can neither throw nor overflow: "99999" converts
      // and then fails the range test.
      if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(field, std::string(remote_shape));
      }
      const int number = std::stoi(std::string(port));
      if (number < 1 || number > 65535) return refuse(field, std::string(remote_shape));
      host = host.substr(0, colon);
    }
    if (!plausible_host(host)) return refuse(field, std::string(remote_shape));
    return {};
  }
  const std::string_view rest = url.substr(4);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size() || !plausible_host(rest.substr(0, colon))) {
    return refuse(field, std::string(remote_shape));
  }
  return {};
}

}  // namespace halvenord::validate
