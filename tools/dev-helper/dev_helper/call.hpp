#pragma once
// What every verb of the stand-in works with (private to the library): its call (the helper's
// state, and the ways into a home, the turns and the records every domain uses), the forms of
// its answers, and the verbs of each domain (dev_helper/verbs.cpp holds the table of verbs).
//
// The rules a verb shows in its first lines:
//   - in a home: `open_home` (the helper opens the home), `home::AsAccount as(...)` (as the
//     account), and every act on descriptors opened beneath the home, never on a path's text;
//   - its turns: `turns_in` (the home's, shared, and the repository's on the way), `whole_home`,
//     `web_turn`, or `st.turns.take(...)` of a database or an application; the helper's own records
//     under `records()`, never across a tenant's files or programs;
//   - a program of a tenant's files or settings through `st.runner` (as the account, in a PID
//     namespace of its own that dies with the helper, with a deadline).
#include "dev_helper/archive.hpp"
#include "dev_helper/home.hpp"
#include "dev_helper/runner.hpp"
#include "dev_helper/state.hpp"
#include "helper_client/refusal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace dev_helper {

using Answer = DevHelper::Answer;
using hc::Response;

inline Answer ok(Response r) { return Answer{std::move(r), 0, {}, {}}; }
inline Answer fail(std::string message) { return Answer{std::nullopt, operation_failed, std::move(message), {}}; }
inline Answer bad_params(std::string message) { return Answer{std::nullopt, invalid_params, std::move(message), {}}; }
// The file manager's refusals of a tenant's own mistakes, told apart from faults by their codes.
inline Answer missing(const std::string& rel) {
  return Answer{std::nullopt, hc::refusal::no_such_entry, "no such file or directory: " + rel, {}};
}
inline Answer taken(const std::string& rel) {
  return Answer{std::nullopt, hc::refusal::entry_exists, "already exists: " + rel, {}};
}
inline Answer refused_by(home::Failure f) { return Answer{std::nullopt, f.code, std::move(f.message), {}}; }

#define DH_TRY(expr)                                         \
  ({                                                         \
    auto&& dh_r_ = (expr);                                   \
    if (!dh_r_) return fail(std::move(dh_r_).error());       \
    hv::detail::take_value(std::move(dh_r_));                \
  })
// The same for the acts in a home, whose failures carry their refusal codes.
#define DH_DO(expr)                                          \
  ({                                                         \
    auto&& dh_r_ = (expr);                                   \
    if (!dh_r_) return refused_by(std::move(dh_r_).error()); \
    hv::detail::take_value(std::move(dh_r_));                \
  })

// The turns a call waits for (Turns::Held), or its answer when it gave the wait up: its caller
// left, or its deadline passed, before the turns were free; the call did nothing.
inline constexpr std::string_view turn_given_up_text = "gave up waiting for its turn: the caller's deadline passed or the caller left";
#define DH_TURN(expr)                                                                               \
  ({                                                                                                \
    auto dh_t_ = (expr);                                                                            \
    if (dh_t_.given_up()) return Answer{std::nullopt, operation_failed, std::string(turn_given_up_text), {}}; \
    std::move(dh_t_);                                                                               \
  })

// `bytes` random bytes as lower-case hexadecimal digits.
inline std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(rd());
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// `bytes` written to the open file.
inline hv::Result<void, std::string> write_fd(const Fd& fd, std::string_view bytes, const fs::path& shown) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(shown.string() + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// One call: the helper's state, and what every domain's verbs use.
struct Call {
  DevHelper::State& st;
  bool streamed = false;
  Sandbox& sb = st.sandbox;
  // The sandbox's copy of a home; a missing one is made (for `owner`, mode 0750, as a host
  // makes a home). Reached without following links, like everything below it. With the web
  // server's group, the home is given to that group with the set-group-id bit (02750), so what is
  // made below it is the group's too and nginx's workers read a site's files without being root.
  hv::Result<fs::path, std::string> home(const hc::Path& account_home, std::optional<Owner> owner = std::nullopt) {
    auto h = sb.host(account_home);
    if (!h) return h;
    if (*h == sb.dir() / "root") return std::unexpected("not a home: " + account_home.string());
    if (auto up = make_dirs(h->parent_path(), 0755); !up) return std::unexpected(up.error());
    const auto web_group = st.options.web ? st.options.web->group : std::nullopt;
    if (owner && web_group) owner->gid = *web_group;
    if (auto made = make_dirs(*h, web_group ? 02750 : home_mode, owner); !made) return std::unexpected(made.error());
    return h;
  }
  static constexpr unsigned home_mode = 0750;
  // The uid the helper gave a user name (ProvisionUser), if it knows it.
  std::optional<std::uint32_t> uid_of(const std::string& name) const {
    if (!plain_name(name)) return std::nullopt;
    std::uint32_t uid = 0;
    std::ifstream in(sb.dir() / "users" / name);
    if (!(in >> uid)) return std::nullopt;
    return uid;
  }
  // A home opened by the helper (made for the account when missing), and the account that acts
  // beneath it.
  struct OpenHome {
    fs::path path;
    Fd fd;
    std::optional<Owner> as;
  };
  hv::Result<OpenHome, std::string> open_home(const hc::Path& account_home, std::uint32_t uid) {
    auto h = home(account_home, Owner::account(uid));
    if (!h) return std::unexpected(h.error());
    auto fd = open_dir(*h);
    if (!fd) return std::unexpected(fd.error());
    return OpenHome{std::move(*h), std::move(*fd), Owner::account(uid)};
  }
  // The turns of a call that changes entries of a home: the home's, shared with the other calls
  // in it, and the turn of every repository on the way to each entry (a directory a Git command
  // ran in, or one that holds a .git), whole. Looked up as the account.
  Turns::Held turns_in(const Fd& home, std::initializer_list<std::string_view> rels) {
    std::vector<Turns::Want> wants;
    if (auto key = Turns::home(home.get())) wants.push_back({*key, Turns::Mode::Shared});
    for (const auto rel : rels) {
      for (const auto& dir : home::directories_to(home.get(), rel)) {
        auto key = Turns::directory(dir.get());
        struct stat git {};
        if (key && (st.turns.is_repository(*key) || ::fstatat(dir.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0))
          wants.push_back({*key, Turns::Mode::Whole});
      }
    }
    return st.turns.take(std::move(wants));
  }
  // The turn of a call that replaces or removes a home: the home's, whole.
  Turns::Held whole_home(const Fd& home) {
    auto key = Turns::home(home.get());
    return key ? st.turns.take(*key, Turns::Mode::Whole) : Turns::Held{};
  }
  std::unique_lock<std::mutex> records() const { return std::unique_lock(st.records_mu); }
  // What one archive of the account may do: the configured bounds, and no more bytes than the
  // account's quota when the helper was told it.
  archive::Bounds archive_bounds(std::uint32_t uid) const {
    const auto& l = st.options.limits;
    archive::Bounds b{l.archive_entries, l.archive_bytes, l.archive_depth, l.archive_name_bytes, l.archive_sources};
    auto held = records();
    if (auto q = st.quotas.find(uid); q != st.quotas.end() && q->second.disk_bytes > 0)
      b.bytes = std::min(b.bytes, q->second.disk_bytes);
    return b;
  }
  // A file at a host path (a dump, an archive of the installer), written by the owner of the
  // directory that holds it: in a home, with the account's rights.
  hv::Result<std::uint64_t, std::string> write_host_file(const fs::path& host_path, std::string_view bytes, unsigned mode) {
    auto dir = home::host_dir(sb.dir() / "root", host_path.parent_path(), 0755);
    if (!dir) return std::unexpected(dir.error().message);
    home::AsAccount as(home::owner_of(dir->get()));
    if (auto w = home::write_beneath(dir->get(), host_path.filename().string(), bytes, mode); !w)
      return std::unexpected(w.error().message);
    return bytes.size();
  }
  hv::Result<fs::path, std::string> own(std::initializer_list<std::string_view> parts) { return sb.own(parts); }
  Answer write_own(std::initializer_list<std::string_view> parts, const hc::Bytes& bytes, unsigned mode, Response r) {
    auto p = own(parts);
    if (!p) return bad_params(p.error());
    DH_TRY(write_file(*p, bytes, mode));
    return ok(std::move(r));
  }
  Answer remove_own(std::initializer_list<std::string_view> parts, Response r) {
    auto p = own(parts);
    if (!p) return bad_params(p.error());
    std::error_code ec;
    fs::remove_all(*p, ec);
    if (ec) return fail(p->string() + ": " + ec.message());
    return ok(std::move(r));
  }
  // The host's web configuration (vhosts, certificates, PHP-FPM pools, and the servers that load
  // them) is one resource: a verb that writes, checks or loads any of it holds its turn
  // throughout, so no check or reload meets another change's file before that change's own check
  // has passed, nor a file half written.
  Turns::Held web_turn() { return st.turns.take(Turns::web_config()); }
  // Whom a tenant's program runs as. As root: the account's user, which must own the home the
  // program works in (uid 0 never). Otherwise the stand-in cannot switch, and its programs run as
  // its own unprivileged user.
  static hv::Result<std::optional<runner::Identity>, std::string> account_user(std::uint32_t uid, const Fd& home,
                                                                               const fs::path& shown) {
    if (uid == 0) return std::unexpected("a tenant's program never runs as root (account_uid 0)");
    if (::geteuid() != 0) return std::optional<runner::Identity>{};
    struct stat st {};
    if (::fstat(home.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
      return std::unexpected("the home " + shown.string() + " does not belong to uid " + std::to_string(uid));
    return std::optional<runner::Identity>{runner::Identity{uid, uid}};
  }
  // A file at a host path opened by the owner of the directory that holds it (in a home, the
  // account), never through a link; `make`: created or truncated (and its missing directories
  // made), otherwise read.
  home::Result<Fd> open_host_file(const fs::path& host_path, bool make, std::optional<Owner> expected = std::nullopt) {
    auto dir = home::host_dir(sb.dir() / "root", host_path.parent_path(), make ? std::optional<unsigned>(0700) : std::nullopt);
    if (!dir) return std::unexpected(dir.error());
    const auto owner = home::owner_of(dir->get());
    if (expected && ::geteuid() == 0 && (!owner || owner->uid != expected->uid))
      return std::unexpected(home::Failure{operation_failed, host_path.parent_path().string() + " does not belong to uid " +
                                                                 std::to_string(expected->uid)});
    home::AsAccount as(expected ? expected : owner);
    const std::string name = host_path.filename().string();
    // A file to write is made afresh (whatever had its name goes first); one to read must be a
    // regular file. Neither open waits for anything.
    auto fd = make ? home::fresh_in(dir->get(), name, 0600) : home::file_beneath(dir->get(), name, O_RDONLY);
    if (!fd) return std::unexpected(home::Failure{fd.error().code, host_path.string() + ": " + fd.error().message});
    return fd;
  }
};

// Answers `request` with `domain`: its backend's program when the verb runs one for real
// (run_command, when runs_command says so), otherwise as recorded.
template <class Domain>
Answer dispatch(Domain d, const hc::Request& request) {
  return std::visit(
      [&](const auto& r) -> Answer {
        if constexpr (requires { d.run_command(r); }) {
          if (d.runs_command(r)) return d.run_command(r);
        }
        if constexpr (requires { d(r); }) return d(r);
        else return Answer{std::nullopt, method_not_found, "no verb of this domain", {}};
      },
      request.variant());
}

// The verbs of each domain, one file each.
namespace verbs {
Answer files(Call call, const hc::Request& request);         // files.cpp: the file manager
Answer deploys(Call call, const hc::Request& request);       // deploys.cpp: Git, hooks, WordPress
Answer databases(Call call, const hc::Request& request);     // databases.cpp: MariaDB
Answer backups(Call call, const hc::Request& request);       // backups.cpp: restic, restores
Answer applications(Call call, const hc::Request& request);  // applications.cpp
Answer mail(Call call, const hc::Request& request);          // mail.cpp
Answer host(Call call, const hc::Request& request);          // host.cpp: accounts, system
Answer host_web(Call call, const hc::Request& request);      // host_web.cpp: vhosts, pools, logs
}  // namespace verbs

}  // namespace dev_helper
