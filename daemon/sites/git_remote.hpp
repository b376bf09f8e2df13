#pragma once
// A site's Git remote and its credentials. The user information of a remote URL
// ("https://user:token@host/repo.git") is a secret of the tenant's: it is kept apart from the URL
// (sealed, like the panel's other secrets) and never reaches a command line, where every local
// user could read it (/proc/<pid>/cmdline). A deploy writes it, for the fetch alone, into a file
// of the account's home that only the account reads, and Git reads it there through a
// credential helper whose own command line names the file only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::git_remote {

// A remote split into the URL Git is given and its user information.
struct Parts {
  std::string url;                       // without user information
  std::optional<std::string> user_info;  // "user:password", "token", ... as written (escaped)
};
// An https:// remote's user information is taken out (the last "@" of its authority ends it);
// any other remote (git@host:path) is left whole.
Parts split(std::string_view url);

// What Git's credential helper answers for `user_info`: "username=...\npassword=...\n", each
// part unescaped (%XX); a user information without ":" is the user name, with an empty password.
std::string credential_answer(std::string_view user_info);

// Where in the account's home a deploy of `site_id` keeps the credentials during its fetch.
std::string credentials_path(std::string_view site_id);

// The options of a Git command that reads its credentials from `path` (relative to the account's
// home, $HOME) and from nowhere else.
std::vector<std::string> credential_options(std::string_view path);

}  // namespace halvenord::git_remote
