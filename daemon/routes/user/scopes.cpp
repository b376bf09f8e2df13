/*
 * Decides what a token needs on a route by looking the registered pattern up in one ordered table.
 * route_of takes the pattern the router matched, strips the tree's prefix and asks of(), which
 * walks the rules and turns the first fitting one into a Need. The frame then receives that as a
 * Route. The lookup works on patterns such as "/sites/{id}", not on the requested path, so the
 * outcome does not depend on parameter values.
 */
#include "daemon/routes/user/scopes.hpp"

#include "http/router.hpp"

#include <array>

namespace halvenord::routes::user::scopes {

namespace {

using http::Method;

enum class Kind {
  family,   // `name` + ".read" for GET, + ".write" otherwise
  scope,    // `name` whatever the method
  open,     // any caller
  session,  // sessions only
};

// The pattern is compared as text, placeholders included: "/jobs/{id}" fits a route registered
// with exactly that parameter name, so renaming a parameter means changing the rule as well.
struct Rule {
  std::optional<Method> method;  // none: every method
  std::string_view pattern;      // a trailing "/**": the path itself and everything below it
  Kind kind;
  std::string_view name = {};
};

constexpr std::optional<Method> any = std::nullopt;

// First match wins.
constexpr std::array rules{
    // The profile: reads for any caller, changes for sessions.
    Rule{Method::get, "/me", Kind::open},
    Rule{Method::get, "/me/api-tokens", Kind::open},
    Rule{Method::get, "/me/sessions", Kind::open},
    Rule{Method::get, "/me/activity", Kind::open},
    Rule{Method::get, "/me/passkeys", Kind::open},
    Rule{any, "/me", Kind::session},
    Rule{any, "/me/password", Kind::session},
    Rule{any, "/me/2fa/**", Kind::session},
    Rule{any, "/me/recovery-codes/**", Kind::session},
    Rule{any, "/me/api-tokens/**", Kind::session},
    Rule{any, "/me/sessions/**", Kind::session},
    Rule{any, "/me/passkeys/**", Kind::session},
    // SSH keys: listed with files.read; changed by sessions only.
    Rule{Method::get, "/me/ssh-keys", Kind::scope, "files.read"},
    Rule{Method::get, "/ssh-keys", Kind::scope, "files.read"},
    Rule{any, "/me/ssh-keys/**", Kind::session},
    Rule{any, "/ssh-keys", Kind::session},
    // What any token of the caller may follow.
    Rule{Method::get, "/jobs/{id}", Kind::open},
    Rule{Method::get, "/webhooks/recent", Kind::open},
    Rule{Method::get, "/ws/jobs/{id}", Kind::open},
    // Sites and what serves them.
    Rule{any, "/sites/**", Kind::family, "sites"},
    Rule{any, "/me/sites/**", Kind::family, "sites"},
    Rule{any, "/zones/**", Kind::family, "sites"},
    Rule{any, "/certs/**", Kind::family, "sites"},
    Rule{any, "/crons", Kind::family, "sites"},
    Rule{any, "/runtimes", Kind::family, "sites"},
    Rule{any, "/metrics/site/{id}", Kind::family, "sites"},
    Rule{any, "/me/usage", Kind::family, "sites"},
    // Databases.
    Rule{any, "/dbs/**", Kind::family, "databases"},
    Rule{any, "/db-users/**", Kind::family, "databases"},
    Rule{any, "/db-grants", Kind::family, "databases"},
    Rule{any, "/me/dbs/**", Kind::family, "databases"},
    // Mail, files and backups.
    Rule{any, "/me/mail/**", Kind::family, "mail"},
    Rule{any, "/me/files/**", Kind::family, "files"},
    Rule{any, "/me/backups/**", Kind::family, "files"},
};

bool matches(std::string_view rule, std::string_view pattern) {
  if (rule.ends_with("/**")) {
    const auto base = rule.substr(0, rule.size() - 3);
    return pattern == base || (pattern.starts_with(base) && pattern.size() > base.size() && pattern[base.size()] == '/');
  }
  return pattern == rule;
}

// "sites" + ".read" / ".write", as constants (the frame keeps the view).
std::string_view family_scope(std::string_view family, bool read) {
  struct Pair {
    std::string_view family, read, write;
  };
  // A family used in the rules needs its entry here. An unknown one would come back as an empty
  // view, which Need reads as "no scope test".
  static constexpr std::array<Pair, 4> names{{
      {"sites", "sites.read", "sites.write"},
      {"databases", "databases.read", "databases.write"},
      {"mail", "mail.read", "mail.write"},
      {"files", "files.read", "files.write"},
  }};
  for (const auto& p : names)
    if (p.family == family) return read ? p.read : p.write;
  return {};
}

}  // namespace

std::optional<Need> of(Method method, std::string_view pattern) {
  // HEAD is served by the GET route.
  const bool read = method == Method::get || method == Method::head;
  // The order carries meaning: GET /me stops at its open rule, while PATCH /me passes over that
  // one and reaches the session rule further down. A GET exception must therefore stand before the
  // rule for all methods on the same path.
  for (const auto& r : rules) {
    // A rule for GET also takes HEAD; a rule without a method takes whatever comes.
    if (r.method && !(*r.method == method || (*r.method == Method::get && method == Method::head))) continue;
    if (!matches(r.pattern, pattern)) continue;
    switch (r.kind) {
      case Kind::family: return Need{family_scope(r.name, read), false};
      case Kind::scope: return Need{r.name, false};
      case Kind::open: return Need{};
      case Kind::session: return Need{{}, true};
    }
  }
  return std::nullopt;
}

Route route_of(const http::Request& req, std::string_view path_id) {
  constexpr std::string_view admin_prefix = "/api/admin/v1";
  Route route{.path_id = path_id};
  const auto* matched = req.extensions().get<http::MatchedRoute>();
  // Without a matched route there is nothing to look up, so the strict choice is made: sessions
  // only.
  if (matched == nullptr) {
    route.session_only = true;
    return route;
  }
  std::string_view pattern = matched->pattern;
  std::optional<Need> need;
  if (pattern.starts_with(tree_prefix)) {
    need = of(req.method(), pattern.substr(tree_prefix.size()));
    // A user-tree route without a rule falls back to sessions only, so a forgotten entry shuts
    // tokens out instead of letting them in.
    if (!need) need = Need{{}, true};
  } else if (pattern.starts_with(admin_prefix) && pattern.substr(admin_prefix.size()).starts_with("/me/")) {
    need = of(req.method(), pattern.substr(admin_prefix.size()));
  }
  if (need) {
    // The view points at string constants of this table, so it stays valid for as long as the
    // Route is used.
    route.scope = need->scope;
    route.session_only = need->session_only;
  }
  return route;
}

}  // namespace halvenord::routes::user::scopes
