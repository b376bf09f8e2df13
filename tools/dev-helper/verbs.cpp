// What the stand-in does for each verb: plausible answers, files under the sandbox, nothing
// executed.
#include "dev_helper/apps.hpp"
#include "dev_helper/archive.hpp"
#include "dev_helper/git.hpp"
#include "dev_helper/home.hpp"
#include "dev_helper/mariadb.hpp"
#include "dev_helper/nginx_check.hpp"
#include "dev_helper/php_fpm.hpp"
#include "dev_helper/site_fault.hpp"
#include "dev_helper/state.hpp"
#include "dev_helper/web.hpp"
#include "common/memory.hpp"
#include "helper_client/client.hpp"
#include "helper_client/refusal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dev_helper {

namespace {

using Answer = DevHelper::Answer;
using hc::Response;

Answer ok(Response r) { return Answer{std::move(r), 0, {}, {}}; }
Answer fail(std::string message) { return Answer{std::nullopt, operation_failed, std::move(message), {}}; }
Answer bad_params(std::string message) { return Answer{std::nullopt, invalid_params, std::move(message), {}}; }
// The file manager's refusals of a tenant's own mistakes, told apart from faults by their codes.
Answer missing(const std::string& rel) {
  return Answer{std::nullopt, hc::refusal::no_such_entry, "no such file or directory: " + rel, {}};
}
Answer taken(const std::string& rel) { return Answer{std::nullopt, hc::refusal::entry_exists, "already exists: " + rel, {}}; }
Answer refused_by(home::Failure f) { return Answer{std::nullopt, f.code, std::move(f.message), {}}; }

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

// `bytes` random bytes as lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes) {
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

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The entry a status describes (a link as the link itself).
void describe(hc::FsEntry& e, const struct stat& st) {
  e.kind = S_ISREG(st.st_mode)   ? hc::FsEntryKind::File
           : S_ISDIR(st.st_mode) ? hc::FsEntryKind::Dir
           : S_ISLNK(st.st_mode) ? hc::FsEntryKind::Symlink
                                 : hc::FsEntryKind::Other;
  e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.mode = st.st_mode & 07777;
  e.mtime_unix = st.st_mtime;
}

// The entries of an open directory, sorted by name, each looked up beside it.
hc::FsDirListing list_dir(int dir) {
  hc::FsDirListing listing;
  auto names = home::names_in(dir);
  if (!names) return listing;
  std::sort(names->begin(), names->end());
  for (auto& name : *names) {
    hc::FsEntry& e = listing.entries.emplace_back();
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) describe(e, st);
    e.name = std::move(name);
  }
  return listing;
}

// `bytes` written to the open file.
hv::Result<void, std::string> write_fd(const Fd& fd, std::string_view bytes, const fs::path& shown) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(shown.string() + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string joined_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// What stands in for each file of a WordPress release; its front page says so when served.
constexpr std::string_view wp_placeholder =
    "<?php // development helper: a placeholder, not WordPress (no release is downloaded)\n";
constexpr std::string_view wp_placeholder_index =
    "<?php echo \"A placeholder of the development helper, not WordPress: no release is downloaded.\\n\";\n";
// A file beside them that names the stand-in: the install job journals it among what the
// extraction added to the document root.
constexpr std::string_view wp_placeholder_notice = "development-placeholder-not-wordpress.txt";

struct Handler {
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

  void save_firewall() {
    std::string ports, blocks;
    for (const auto& p : st.open_ports) ports += p + "\n";
    for (const auto& [t, reason] : st.blocks) blocks += t + (reason.empty() ? "" : " # " + reason) + "\n";
    (void)write_text(sb.dir() / "firewall" / "open-ports", ports, 0644);
    (void)write_text(sb.dir() / "firewall" / "blocked", blocks, 0644);
  }

  // Whether a verb runs its backend's program (run_command) or is answered as recorded.
  bool runs_command(const hc::req::GitSubprocess&) const { return st.options.git.has_value(); }
  bool runs_command(const hc::req::ResticRun&) const { return st.options.restic.has_value(); }
  bool runs_command(const hc::req::MariadbDumpDb&) const { return st.options.mariadb_socket.has_value(); }
  bool runs_command(const hc::req::MariadbImportDump&) const { return st.options.mariadb_socket.has_value(); }

  Answer operator()(const hc::req::Ping&) { return ok(hc::resp::Pong{}); }

  Answer operator()(const hc::req::ProvisionUser& r) {
    if (!plain_name(r.name)) return bad_params("invalid user name: " + r.name);
    auto held = records();
    // A host never hands an existing account (its home, its files) to a second owner. The same
    // user asked for again (a caller whose earlier reply was lost) is there already: done.
    if (fs::exists(sb.dir() / "users" / r.name)) {
      std::uint32_t uid = 0;
      std::string home;
      std::ifstream in(sb.dir() / "users" / r.name);
      if (in >> uid >> home && uid == r.uid && home == r.home_dir.string()) {
        DH_TRY(this->home(r.home_dir, Owner::account(r.uid)));
        st.homes[r.uid] = r.home_dir;
        return ok(hc::resp::UserProvisioned{r.uid});
      }
      return fail("user " + r.name + " already exists");
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb.dir() / "users", ec)) {
      std::uint32_t uid = 0;
      std::ifstream in(e.path());
      if (in >> uid && uid == r.uid) return fail("uid " + std::to_string(r.uid) + " is already in use");
    }
    DH_TRY(home(r.home_dir, Owner::account(r.uid)));
    st.homes[r.uid] = r.home_dir;
    DH_TRY(write_text(sb.dir() / "users" / r.name, std::to_string(r.uid) + " " + r.home_dir.string() + "\n", 0644));
    return ok(hc::resp::UserProvisioned{r.uid});
  }
  Answer operator()(const hc::req::DeleteUser& r) {
    if (!plain_name(r.name)) return bad_params("invalid user name: " + r.name);
    const auto file = sb.dir() / "users" / r.name;
    std::uint32_t uid = 0;
    bool known = false;
    {
      std::ifstream in(file);
      known = static_cast<bool>(in >> uid);
    }
    std::optional<fs::path> purged;
    {
      auto held = records();
      if (known) {
        if (auto it = st.homes.find(uid); r.purge && it != st.homes.end()) {
          if (auto h = sb.host(it->second)) purged = *h;
        }
        st.homes.erase(uid);
      }
      std::error_code ec;
      fs::remove(file, ec);
    }
    if (purged) (void)remove_home(*purged);
    return ok(hc::resp::UserDeleted{});
  }
  Answer operator()(const hc::req::SetUserQuota& r) {
    auto held = records();
    st.quotas[r.uid] = r.quota;
    DH_TRY(write_text(sb.dir() / "quota" / std::to_string(r.uid),
                      std::to_string(r.quota.disk_bytes) + " " + std::to_string(r.quota.inode_count) + "\n", 0644));
    return ok(hc::resp::QuotaSet{});
  }
  Answer operator()(const hc::req::ApplySystemdResourceLimits& r) {
    auto held = records();
    const auto& l = r.limits;
    const std::string text = "[Slice]\nCPUWeight=" + std::to_string(l.cpu_shares) + "\nMemoryMax=" +
                             std::to_string(l.mem_max_bytes) + "\nTasksMax=" + std::to_string(l.pids_max) +
                             "\nIOWeight=" + std::to_string(l.io_weight) + "\n";
    DH_TRY(write_text(sb.dir() / "systemd" / ("user-" + std::to_string(r.uid) + ".slice.d") / "limits.conf", text, 0644));
    return ok(hc::resp::ResourceLimitsApplied{});
  }
  // The host's web configuration (vhosts, certificates, PHP-FPM pools, and the servers that load
  // them) is one resource: a verb that writes, checks or loads any of it holds its turn
  // throughout, so no check or reload meets another change's file before that change's own check
  // has passed, nor a file half written.
  Turns::Held web_turn() { return st.turns.take(Turns::web_config()); }

  // A check of installed files of one kind, given in the order the server loads them: "" when
  // the server accepts them, otherwise its complaint (naming the installed files).
  using Check = std::function<std::string(const std::vector<fs::path>&)>;

  // When `check` refuses `files` (with `verdict`) through one of them: the answer naming that
  // file's site (a file is named after its site), `what` ("nginx -t refuses its vhost") and the
  // complaint. None when no file is at fault (the check fails without any).
  std::optional<Answer> broken_site(const std::vector<fs::path>& files, std::string verdict, const Check& check,
                                    std::string_view what) {
    auto found = first_failing(files.size(), std::move(verdict), [&](std::size_t n) {
      return check(std::vector<fs::path>(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(n)));
    });
    if (!found) return std::nullopt;
    const fs::path& file = files[found->index];
    return Answer{std::nullopt, hc::another_site_broken,
                  "site " + file.stem().string() + " is broken: " + std::string(what) + " " + file.string() + ": " +
                      found->verdict,
                  {}};
  }

  // A change of `site`'s file that `check` refused with the installed files, once its earlier
  // file is back: `own` when the other sites' files pass without it (the change is at fault),
  // otherwise the answer naming the broken site.
  Answer refused_change(const std::string& site, std::vector<fs::path> installed, const Check& check,
                        std::string_view what, Answer own) {
    std::erase_if(installed, [&](const fs::path& f) { return f.stem() == site; });
    std::string others = check(installed);
    if (others.empty()) return own;
    return broken_site(installed, std::move(others), check, what).value_or(std::move(own));
  }

  // The installed vhosts (<sandbox>/nginx/<site>.conf), in the order nginx loads them.
  std::vector<fs::path> installed_vhosts() {
    std::vector<fs::path> installed;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb.dir() / "nginx", ec)) {
      if (e.path().extension() == ".conf") installed.push_back(e.path());
    }
    std::sort(installed.begin(), installed.end());
    return installed;
  }

  Answer operator()(const hc::req::WriteNginxVhost& r) {
    const auto turn = web_turn();
    if (!st.options.nginx_check) {
      return write_own({"nginx", r.site_id + ".conf"}, r.rendered_config_bytes, 0644, hc::resp::NginxVhostWritten{});
    }
    auto p = own({"nginx", r.site_id + ".conf"});
    if (!p) return bad_params(p.error());
    std::optional<hc::Bytes> previous;
    if (fs::is_regular_file(*p)) previous = DH_TRY(read_file(*p));
    DH_TRY(write_file(*p, r.rendered_config_bytes, 0644));
    const std::string verdict = check_vhosts(installed_vhosts());
    if (verdict.empty()) return ok(hc::resp::NginxVhostWritten{});
    // nginx must never be asked to load a file it refuses: the earlier one goes back.
    if (previous) {
      DH_TRY(write_file(*p, *previous, 0644));
    } else {
      std::error_code ec;
      fs::remove(*p, ec);
    }
    return refused_change(r.site_id, installed_vhosts(), vhost_check(), "nginx -t refuses its vhost",
                          fail("nginx -t refused the vhost of site " + r.site_id + ": " + verdict));
  }

  // nginx -t over the installed vhosts `files`, as the stack's nginx serves them
  // (web::served_vhost) but on the ports they name: their logs are the helper's own files, their
  // certificates those a helper installed at their host paths below <sandbox>/root. What nginx
  // says of the copies it checks is said of the installed files.
  std::string check_vhosts(const std::vector<fs::path>& files) {
    const auto dir = sb.dir() / "nginx-check";
    std::error_code ec;
    fs::remove_all(dir / "sites", ec);
    fs::create_directories(dir / "sites", ec);
    if (ec) return (dir / "sites").string() + ": " + ec.message();
    std::vector<fs::path> copies;
    for (const auto& file : files) {
      auto bytes = read_file(file);
      if (!bytes) return bytes.error();
      auto served = web::served_vhost(std::string(bytes->begin(), bytes->end()), sb, file.stem().string(), std::nullopt);
      if (!served) return file.string() + ": " + served.error();
      copies.push_back(dir / "sites" / file.filename());
      if (auto w = write_text(copies.back(), *served, 0644); !w) return w.error();
    }
    return of_installed(nginx_test(st.options.nginx_check.value_or("nginx"), dir, copies), dir / "sites",
                        sb.dir() / "nginx");
  }
  Check vhost_check() {
    return [this](const std::vector<fs::path>& files) { return check_vhosts(files); };
  }
  Answer operator()(const hc::req::DeleteNginxVhost& r) {
    const auto turn = web_turn();
    return remove_own({"nginx", r.site_id + ".conf"}, hc::resp::NginxVhostDeleted{});
  }
  Answer operator()(const hc::req::ReloadNginx&) {
    const auto turn = web_turn();
    if (!st.options.web) return ok(hc::resp::NginxReloaded{});
    const std::string why = web::serve(*st.options.web, sb, st.options.nginx_check.value_or("nginx"));
    if (why.empty()) return ok(hc::resp::NginxReloaded{});
    // A vhost that no longer passes (a file it names went since it was installed) is named: the
    // reload is not what broke it.
    const auto installed = installed_vhosts();
    if (auto verdict = check_vhosts(installed); !verdict.empty()) {
      if (auto broken = broken_site(installed, std::move(verdict), vhost_check(), "nginx -t refuses its vhost"))
        return std::move(*broken);
    }
    return fail(why);
  }
  // A challenge's answer under its token's name, in the directory served on the ACME server's
  // HTTP-01 port.
  hv::Result<fs::path, std::string> challenge_file(const std::string& token) {
    if (!plain_name(token)) return std::unexpected("invalid name: " + token);
    if (st.options.acme_challenge_dir) return fs::path(*st.options.acme_challenge_dir) / token;
    return sb.dir() / "acme-challenge" / token;
  }
  Answer operator()(const hc::req::WriteAcmeChallenge& r) {
    const auto turn = web_turn();
    auto p = challenge_file(r.token_name);
    if (!p) return bad_params(p.error());
    DH_TRY(write_text(*p, r.key_authz, 0644));
    return ok(hc::resp::AcmeChallengeWritten{});
  }
  Answer operator()(const hc::req::DeleteAcmeChallenge& r) {
    const auto turn = web_turn();
    auto p = challenge_file(r.token_name);
    if (!p) return bad_params(p.error());
    std::error_code ec;
    fs::remove(*p, ec);
    if (ec) return fail(p->string() + ": " + ec.message());
    return ok(hc::resp::AcmeChallengeDeleted{});
  }
  // A site's certificate and key at the host's paths, /var/lib/halvenore/certs/{site}/.
  hv::Result<fs::path, std::string> cert_dir(const std::string& site_id) {
    if (!plain_name(site_id)) return std::unexpected("invalid name: " + site_id);
    return sb.host(fs::path("/var/lib/halvenore/certs") / site_id);
  }
  // nginx -t on a server that loads the pair alone, from a directory of its own: a pair nginx
  // refuses never replaces the one in use. "" when nginx accepts it.
  std::string check_pair(const std::string& site_id, const hc::req::WriteCert& r) {
    const auto dir = sb.dir() / "cert-check" / site_id;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return dir.string() + ": " + ec.message();
    if (auto w = write_file(dir / "cert.pem", r.cert_pem, 0644); !w) return w.error();
    if (auto w = write_file(dir / "key.pem", r.key_pem.value, 0600); !w) return w.error();
    const std::string vhost = "server {\n    listen 443 ssl;\n    ssl_certificate " + (dir / "cert.pem").string() +
                              ";\n    ssl_certificate_key " + (dir / "key.pem").string() + ";\n}\n";
    if (auto w = write_text(dir / "check.conf", vhost, 0644); !w) return w.error();
    std::string verdict = nginx_test(*st.options.nginx_check, dir, {dir / "check.conf"});
    fs::remove_all(dir, ec);
    return verdict;
  }
  Answer operator()(const hc::req::WriteCert& r) {
    const auto turn = web_turn();
    auto d = cert_dir(r.site_id);
    if (!d) return bad_params(d.error());
    if (st.options.nginx_check) {
      if (auto verdict = check_pair(r.site_id, r); !verdict.empty())
        return fail("nginx -t refused the certificate of site " + r.site_id + ": " + verdict);
    }
    DH_TRY(write_file(*d / "cert.pem", r.cert_pem, 0644));
    DH_TRY(write_file(*d / "key.pem", r.key_pem.value, 0600));
    return ok(hc::resp::CertWritten{});
  }
  Answer operator()(const hc::req::DeleteCert& r) {
    const auto turn = web_turn();
    auto d = cert_dir(r.site_id);
    if (!d) return bad_params(d.error());
    std::error_code ec;
    fs::remove_all(*d, ec);
    if (ec) return fail(d->string() + ": " + ec.message());
    return ok(hc::resp::CertDeleted{});
  }
  // The group of the web server's workers, which reach the pools' sockets.
  std::optional<std::uint32_t> web_group() const { return st.options.web ? st.options.web->group : std::nullopt; }
  // php-fpm -t of installed pools of `version` (PHP-FPM run for real; otherwise none is refused).
  Check pool_check(const std::string& version) {
    return [this, version](const std::vector<fs::path>& pools) -> std::string {
      if (!st.php_fpm) return "";
      return st.php_fpm->check(sb, version, pools, [this](const std::string& name) { return uid_of(name); }, web_group());
    };
  }
  std::string pool_refusal(const std::string& version) { return "php-fpm" + version + " -t refuses its pool"; }

  Answer operator()(const hc::req::WritePhpFpmPool& r) {
    const auto turn = web_turn();
    auto p = own({"php-fpm", r.php_version, r.site_id + ".conf"});
    if (!p) return bad_params(p.error());
    std::optional<hc::Bytes> previous;
    if (fs::is_regular_file(*p)) previous = DH_TRY(read_file(*p));
    DH_TRY(write_file(*p, r.rendered_pool_bytes, 0644));
    // Like a vhost, a pool PHP-FPM refuses is never installed: the earlier one goes back.
    const Check check = pool_check(r.php_version);
    if (const std::string verdict = check(php_fpm::installed_pools(sb, r.php_version)); !verdict.empty()) {
      if (previous) {
        DH_TRY(write_file(*p, *previous, 0644));
      } else {
        std::error_code ec;
        fs::remove(*p, ec);
      }
      return refused_change(r.site_id, php_fpm::installed_pools(sb, r.php_version), check,
                            pool_refusal(r.php_version),
                            fail("php-fpm" + r.php_version + " -t refused the pool of site " + r.site_id + ": " + verdict));
    }
    return write_own({"php-fpm", r.php_version, r.site_id + ".override.conf"}, r.rendered_unit_overrides_bytes, 0644,
                     hc::resp::PhpFpmPoolWritten{});
  }
  Answer operator()(const hc::req::DeletePhpFpmPool& r) {
    const auto turn = web_turn();
    auto a = remove_own({"php-fpm", r.php_version, r.site_id + ".conf"}, hc::resp::PhpFpmPoolDeleted{});
    if (!a.response) return a;
    return remove_own({"php-fpm", r.php_version, r.site_id + ".override.conf"}, hc::resp::PhpFpmPoolDeleted{});
  }
  Answer operator()(const hc::req::ReloadPhpFpm& r) {
    const auto turn = web_turn();
    if (!plain_name(r.php_version)) return bad_params("invalid php version: " + r.php_version);
    if (!st.php_fpm) return ok(hc::resp::PhpFpmReloaded{});
    const std::string why =
        st.php_fpm->reload(sb, r.php_version, [this](const std::string& name) { return uid_of(name); }, web_group());
    if (why.empty()) return ok(hc::resp::PhpFpmReloaded{});
    // A pool that no longer passes (its user or working directory went since it was installed)
    // is named: the reload is not what broke it.
    const auto installed = php_fpm::installed_pools(sb, r.php_version);
    const Check check = pool_check(r.php_version);
    if (auto verdict = check(installed); !verdict.empty()) {
      if (auto broken = broken_site(installed, std::move(verdict), check, pool_refusal(r.php_version)))
        return std::move(*broken);
    }
    return fail(why);
  }
  Answer operator()(const hc::req::RestartService& r) {
    auto held = records();
    if (!plain_name(r.name)) return bad_params("invalid service name: " + r.name);
    return ok(hc::resp::ServiceRestarted{});
  }
  Answer operator()(const hc::req::ServiceStatus&) {
    auto held = records();
    return ok(hc::resp::ServiceStatusReport{st.service_status});
  }
  Answer operator()(const hc::req::ReadLogTail& r) {
    auto p = own({"logs", r.log_id + ".log"});
    if (!p) return bad_params(p.error());
    return ok(hc::resp::LogTail{tail_lines(*p, r.n_lines)});
  }
  Answer operator()(const hc::req::ReadAccessLog& r) {
    if (r.kind != "access" && r.kind != "error") return bad_params("invalid log kind: " + r.kind);
    const std::string file = r.kind + ".log" + (r.day_offset ? "." + std::to_string(r.day_offset) : "");
    if (!plain_name(r.site_id)) return bad_params("invalid name: " + r.site_id);
    // The log the served vhost writes; the one of the day before is its rotated copy.
    const fs::path p = web::site_log(sb, r.site_id, file);
    if (streamed && !r.tail_lines) {
      // A whole read goes out as the file is read: the newest max_bytes of the file, from its
      // first whole line.
      if (auto fd = open_file(p)) {
        struct stat info {};
        if (::fstat(fd->get(), &info) != 0) return fail(p.string() + ": " + std::strerror(errno));
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::uint64_t start = size > r.max_bytes ? size - r.max_bytes : 0;
        if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return fail(p.string() + ": " + std::strerror(errno));
        return Answer{std::nullopt, 0, {}, LogFile{std::move(*fd), size - start, start > 0}};
      }
    }
    // The newest max_bytes of the file, cut to whole lines.
    LogText log;
    {
      std::ifstream in(p, std::ios::binary);
      if (in) {
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::uint64_t>(in.tellg());
        const std::uint64_t start = size > r.max_bytes ? size - r.max_bytes : 0;
        log.truncated = start > 0;
        in.seekg(static_cast<std::streamoff>(start));
        std::string& text = log.text;
        text.reserve(static_cast<std::size_t>(size - start));
        hv::prefer_huge_pages(text.data(), text.capacity());
        text.resize(static_cast<std::size_t>(size - start));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (log.truncated) {
          const auto nl = text.find('\n');
          log.begin = nl == std::string::npos ? text.size() : nl + 1;
        }
      }
    }
    const std::string& text = log.text;
    if (r.tail_lines) {
      // The last tail_lines lines: each starts after the line feed before it, the last one
      // ending at the text's end or at its last line feed.
      const std::size_t end = text.size() > log.begin && text.back() == '\n' ? text.size() - 1 : text.size();
      std::size_t first = end;  // where the earliest line kept so far starts
      for (std::size_t k = 0; k < *r.tail_lines && first > log.begin; ++k) {
        const auto nl = text.rfind('\n', first - 1);
        first = nl == std::string::npos || nl < log.begin ? log.begin : nl + 1;
        if (k + 1 < *r.tail_lines && first > log.begin) --first;  // the next search starts before this line feed
      }
      if (*r.tail_lines == 0) first = text.size();
      if (first > log.begin) {
        log.begin = first;
        log.truncated = true;
      }
    } else {
      // A whole read keeps the file's last line feed: an empty last line, so that the lines
      // joined by line feeds are the file's bytes.
      log.empty_last = text.size() > log.begin && text.back() == '\n';
    }
    if (streamed) return Answer{std::nullopt, 0, {}, std::move(log)};
    return ok(hc::resp::AccessLogLines{log.lines(), log.truncated});
  }
  Answer operator()(const hc::req::ReadBandwidthLog& r) {
    const std::string suffix = r.day_offset ? "." + std::to_string(r.day_offset) : "";
    return ok(hc::resp::BandwidthLogLines{
        tail_lines(web::bandwidth_log(sb).string() + suffix, std::size_t{1} << 30, hc::max_bandwidth_log_bytes)});
  }
  Answer operator()(const hc::req::ReadUserQuota& r) {
    hc::UserQuotaUsage u;
    std::optional<fs::path> home_path;
    {
      auto held = records();
      if (auto q = st.quotas.find(r.uid); q != st.quotas.end()) {
        u.disk_limit_bytes = q->second.disk_bytes;
        u.inode_limit = q->second.inode_count;
      }
      if (auto h = st.homes.find(r.uid); h != st.homes.end()) home_path = h->second;
    }
    // The walk of the home is the tenant's to make long: as the account, holding nothing.
    if (home_path) {
      if (auto p = sb.host(*home_path)) {
        if (auto fd = open_dir(*p)) {
          home::AsAccount as(Owner::account(r.uid));
          home::walk(fd->get(), [&](const std::string&, const struct stat& info) {
            ++u.inode_used;
            if (S_ISREG(info.st_mode)) u.disk_used_bytes += static_cast<std::uint64_t>(info.st_size);
            return true;
          });
        }
      }
    }
    return ok(hc::resp::UserQuotaUsage{u});
  }
  static std::string port_key(std::uint16_t port, hc::FirewallProto proto, const std::string& scope) {
    return std::to_string(port) + "/" + std::string(hc::wire_name(proto)) + (scope.empty() ? "" : " from " + scope);
  }
  Answer operator()(const hc::req::FirewallOpenPort& r) {
    auto held = records();
    st.open_ports.insert(port_key(r.port, r.proto, r.scope.source));
    save_firewall();
    return ok(hc::resp::FirewallPortOpened{});
  }
  Answer operator()(const hc::req::FirewallClosePort& r) {
    auto held = records();
    st.open_ports.erase(port_key(r.port, r.proto, {}));
    save_firewall();
    return ok(hc::resp::FirewallPortClosed{});
  }
  Answer operator()(const hc::req::FirewallCloseScopedPort& r) {
    auto held = records();
    st.open_ports.erase(port_key(r.port, r.proto, r.scope.source));
    save_firewall();
    return ok(hc::resp::FirewallPortClosed{});
  }
  Answer operator()(const hc::req::FirewallIpBlock& r) {
    auto held = records();
    if (r.target.empty() || r.target.find_first_of(" \n") != std::string::npos) return bad_params("invalid target");
    st.blocks[r.target] = r.reason.value_or("");
    save_firewall();
    return ok(hc::resp::FirewallIpBlocked{});
  }
  Answer operator()(const hc::req::FirewallIpUnblock& r) {
    auto held = records();
    st.blocks.erase(r.target);
    save_firewall();
    return ok(hc::resp::FirewallIpUnblocked{});
  }
  Answer operator()(const hc::req::PdnsSignalReload&) { return ok(hc::resp::PdnsReloaded{}); }
  Answer operator()(const hc::req::AcmeRun& r) {
    auto held = records();
    if (r.domains.empty()) return bad_params("no domains");
    for (const auto& d : r.domains) {
      if (!plain_name(d)) return bad_params("invalid domain: " + d);
    }
    auto dir = own({"acme", r.domains.front()});
    if (!dir) return bad_params(dir.error());
    const std::string note = "# development helper: no certificate was requested for";
    std::string names;
    for (const auto& d : r.domains) names += " " + d;
    DH_TRY(write_text(*dir / "fullchain.pem", note + names + "\n", 0644));
    DH_TRY(write_text(*dir / "privkey.pem", note + names + "\n", 0600));
    return ok(hc::resp::AcmeIssued{*dir / "fullchain.pem", *dir / "privkey.pem", unix_now() + 90 * 86400});
  }
  // With a MariaDB server, a MariaDB verb is its statement there.
  std::optional<Answer> on_server(const hc::Request& request, Response reply) {
    if (!st.options.mariadb_socket) return std::nullopt;
    if (auto why = mariadb::refused(request); !why.empty()) return fail(why);
    const std::string sql = mariadb::statement(request);
    if (auto failed = mariadb::run(st.runner, *st.options.mariadb_socket, sql); !failed.empty()) return fail(failed);
    return ok(std::move(reply));
  }

  Answer operator()(const hc::req::MariadbCreateDb& r) {
    if (auto a = on_server(r, hc::resp::MariadbDbCreated{})) return std::move(*a);
    auto held = records();
    if (!plain_name(r.db_name)) return bad_params("invalid database name: " + r.db_name);
    if (st.databases.contains(r.db_name)) return fail("database " + r.db_name + " already exists");
    if (!recorded_grants(r.db_name, false).empty()) return fail("database " + r.db_name + " still carries privileges");
    st.databases.insert(r.db_name);
    DH_TRY(write_text(sb.dir() / "mariadb" / "databases" / r.db_name, "", 0644));
    return ok(hc::resp::MariadbDbCreated{});
  }
  Answer operator()(const hc::req::MariadbDeleteDb& r) {
    if (auto a = on_server(r, hc::resp::MariadbDbDeleted{})) return std::move(*a);
    auto held = records();
    if (!plain_name(r.db_name)) return bad_params("invalid database name: " + r.db_name);
    st.databases.erase(r.db_name);
    (void)recorded_grants(r.db_name, true);
    std::error_code ec;
    fs::remove(sb.dir() / "mariadb" / "databases" / r.db_name, ec);
    return ok(hc::resp::MariadbDbDeleted{});
  }
  // The recorded grant lines on a database, over every account's file; `remove`: they go.
  std::vector<std::string> recorded_grants(const std::string& db_name, bool remove) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb.dir() / "mariadb" / "grants", ec)) {
      std::string kept, line;
      std::ifstream in(e.path());
      while (std::getline(in, line)) {
        if (line.starts_with(db_name + ":")) found.push_back(line);
        else kept += line + "\n";
      }
      in.close();
      if (remove) (void)write_text(e.path(), kept, 0644);
    }
    return found;
  }
  // A client host as the recording state takes it: a name, an address, a network with its
  // prefix (IPv6 and CIDR forms included).
  static bool client_host(std::string_view h) {
    if (h.empty() || h.size() > 255 || h == "." || h == "..") return false;
    return std::all_of(h.begin(), h.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-' || c == '%' || c == ':' || c == '/';
    });
  }
  // The file of an account "user@host" (a network's '/' written %2F).
  static std::string account_file(const std::string& key) {
    std::string out;
    for (char c : key) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }
  Answer set_user(const std::string& user, const std::string& host, const std::string& hash, bool create) {
    const std::string key = user + "@" + host;
    if (!plain_name(user) || !client_host(host)) return bad_params("invalid user or host: " + key);
    if (create && st.db_users.contains(key)) return fail("user " + key + " already exists");
    if (!create && !st.db_users.contains(key)) return fail("user " + key + " does not exist");
    st.db_users[key] = hash;
    DH_TRY(write_text(sb.dir() / "mariadb" / "users" / account_file(key), hash + "\n", 0600));
    if (create) return ok(hc::resp::MariadbUserCreated{});
    return ok(hc::resp::MariadbPasswordSet{});
  }
  Answer operator()(const hc::req::MariadbCreateUser& r) {
    if (auto a = on_server(r, hc::resp::MariadbUserCreated{})) return std::move(*a);
    auto held = records();
    return set_user(r.username, r.host, r.password_hash.value, true);
  }
  Answer operator()(const hc::req::MariadbSetPassword& r) {
    if (auto a = on_server(r, hc::resp::MariadbPasswordSet{})) return std::move(*a);
    auto held = records();
    return set_user(r.username, r.host, r.password_hash.value, false);
  }
  Answer drop_user(const std::string& key) {
    std::error_code ec;
    for (auto it = st.db_users.begin(); it != st.db_users.end();) {
      if (it->first == key || it->first.starts_with(key + "@")) {
        fs::remove(sb.dir() / "mariadb" / "users" / account_file(it->first), ec);
        fs::remove(sb.dir() / "mariadb" / "grants" / account_file(it->first), ec);
        it = st.db_users.erase(it);
      } else {
        ++it;
      }
    }
    return ok(hc::resp::MariadbUserDeleted{});
  }
  Answer operator()(const hc::req::MariadbDropUser& r) {
    if (auto a = on_server(r, hc::resp::MariadbUserDeleted{})) return std::move(*a);
    auto held = records();
    if (!plain_name(r.username) || !client_host(r.host)) return bad_params("invalid user: " + r.username + "@" + r.host);
    return drop_user(r.username + "@" + r.host);
  }
  Answer operator()(const hc::req::MariadbDeleteUser& r) {
    if (auto a = on_server(r, hc::resp::MariadbUserDeleted{})) return std::move(*a);
    auto held = records();
    if (!plain_name(r.user)) return bad_params("invalid user: " + r.user);
    return drop_user(r.user);
  }
  Answer operator()(const hc::req::MariadbGrant& r) {
    if (auto a = on_server(r, hc::resp::MariadbGranted{})) return std::move(*a);
    auto held = records();
    const std::string key = r.username + "@" + r.host;
    if (!plain_name(r.username) || !client_host(r.host) || !plain_name(r.db_name))
      return bad_params("invalid user, host or database");
    std::string line = r.db_name + ":";
    for (auto p : r.privileges) line += " " + std::string(hc::wire_name(p));
    std::error_code ec;
    fs::create_directories(sb.dir() / "mariadb" / "grants", ec);
    std::ofstream out(sb.dir() / "mariadb" / "grants" / account_file(key), std::ios::app);
    out << line << "\n";
    return ok(hc::resp::MariadbGranted{});
  }
  Answer operator()(const hc::req::MariadbRevoke& r) {
    if (auto a = on_server(r, hc::resp::MariadbRevoked{})) return std::move(*a);
    auto held = records();
    const std::string key = r.username + "@" + r.host;
    if (!plain_name(r.username) || !client_host(r.host) || !plain_name(r.db_name))
      return bad_params("invalid user, host or database");
    const auto file = sb.dir() / "mariadb" / "grants" / account_file(key);
    std::string kept;
    {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.starts_with(r.db_name + ":")) kept += line + "\n";
      }
    }
    if (fs::exists(file)) DH_TRY(write_text(file, kept, 0644));
    return ok(hc::resp::MariadbRevoked{});
  }
  Answer operator()(const hc::req::MariadbDumpDb& r) {
    {
      auto held = records();
      if (!st.databases.contains(r.db_name)) return fail("unknown database " + r.db_name);
    }
    if (auto p = sb.host(r.dest_path); !p) return bad_params(p.error());
    const std::string dump = "-- development helper: dump of " + r.db_name + "\n";
    auto out = DH_DO(open_host_file(r.dest_path, true, Owner{r.owner_uid, r.owner_gid}));
    DH_TRY(write_fd(out, dump, r.dest_path));
    return ok(hc::resp::MariadbDbDumped{dump.size()});
  }
  Answer operator()(const hc::req::MariadbImportDump& r) {
    if (!plain_name(r.db_name)) return bad_params("invalid database name: " + r.db_name);
    if (auto p = sb.host(r.src_path); !p) return bad_params(p.error());
    if (auto in = open_host_file(r.src_path, false); !in)
      return in.error().code == hc::refusal::no_such_entry ? fail("no dump at " + r.src_path.string()) : refused_by(in.error());
    auto held = records();
    st.databases.insert(r.db_name);
    DH_TRY(write_text(sb.dir() / "mariadb" / "databases" / r.db_name, "", 0644));
    return ok(hc::resp::MariadbDumpImported{});
  }
  Answer operator()(const hc::req::PackageInstallFromAllowlist& r) {
    auto held = records();
    return write_own({"packages", r.distro_pkg_name}, {}, 0644, hc::resp::PackageInstalled{});
  }
  Answer operator()(const hc::req::PackageRemove& r) {
    auto held = records();
    return remove_own({"packages", r.distro_pkg_name}, hc::resp::PackageRemoved{});
  }
  Answer operator()(const hc::req::WriteAuthorizedKeys& r) {
    auto held = records();
    std::string text;
    for (const auto& k : r.keys) text += k.line + "\n";
    DH_TRY(write_text(sb.dir() / "authorized_keys" / std::to_string(r.uid), text, 0600));
    return ok(hc::resp::AuthorizedKeysWritten{});
  }
  Answer operator()(const hc::req::SshAuthorizedKeysWrite& r) {
    auto held = records();
    std::string text;
    for (const auto& k : r.keys) {
      if (k.from_clause) text += "from=\"" + *k.from_clause + "\" ";
      text += k.key_type + " " + k.key_blob + " " + k.label + "\n";
    }
    DH_TRY(write_text(sb.dir() / "ssh" / std::to_string(r.account_uid) / "authorized_keys", text, 0600));
    return ok(hc::resp::SshAuthorizedKeysWritten{});
  }
  Answer operator()(const hc::req::ResticRun& r) {
    std::string out;
    if (r.args.action == hc::ResticAction::Snapshots) out = "[]";
    if (r.args.action == hc::ResticAction::Stats) out = R"({"total_size":0,"total_file_count":0})";
    return ok(hc::resp::ResticRan{out, "", 0});
  }
  // What a backup left in the home goes, removed with the rights of the home's owner.
  Answer operator()(const hc::req::CleanupBackupTemp& r) {
    auto h = DH_TRY(home(r.account_home));
    auto fd = DH_TRY(open_dir(h));
    home::AsAccount as(home::owner_of(fd.get()));
    auto turn = turns_in(fd, {});
    if (auto done = home::remove_at(fd.get(), ".halvenore-backup-tmp", true); !done && done.error().code != hc::refusal::no_such_entry)
      return refused_by(done.error());
    return ok(hc::resp::BackupTempCleaned{});
  }
  // A restore's staging tree holds what the tenant backed up (its links too): removed level by
  // level through descriptors, never through a link, each level by its owner.
  Answer operator()(const hc::req::DeleteRestoreStaging& r) {
    auto p = sb.host(r.staging_path);
    if (!p) return bad_params(p.error());
    if (*p == sb.dir() / "root") return bad_params("not a staging directory: " + r.staging_path.string());
    auto parent = open_dir(p->parent_path());
    if (!parent) return ok(hc::resp::RestoreStagingDeleted{});
    // Each level with the rights of its owner: the restored home's content as the account.
    if (auto done = home::remove_as_owners(parent->get(), p->filename().string()); !done && done.error().code != hc::refusal::no_such_entry)
      return refused_by(done.error());
    return ok(hc::resp::RestoreStagingDeleted{});
  }
  // A home and everything in it: its content with the rights of its owner, then the home itself.
  hv::Result<void, std::string> remove_home(const fs::path& h) {
    auto parent = open_dir(h.parent_path());
    if (!parent) return std::unexpected(parent.error());
    const std::string name = h.filename().string();
    Turns::Held turn;
    if (Fd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd.get() >= 0) {
      turn = whole_home(fd);
      home::AsAccount as(home::owner_of(fd.get()));
      if (auto names = home::names_in(fd.get())) {
        for (const auto& n : *names) (void)home::remove_at(fd.get(), n, true);
      }
    }
    if (auto done = home::remove_at(parent->get(), name, false); !done && done.error().code != hc::refusal::no_such_entry)
      return std::unexpected(done.error().message);
    return {};
  }
  // The restored home and the home trade places in one exchange of two directory entries,
  // named beneath directories the helper opened: the home's turn, whole.
  Answer operator()(const hc::req::SwapHomeDir& r) {
    auto h = sb.host(r.account_home);
    auto s = sb.host(r.staging_path);
    if (!h || !s) return bad_params(!h ? h.error() : s.error());
    if (*h == sb.dir() / "root" || *s == sb.dir() / "root") return bad_params("not a home: " + r.account_home.string());
    auto staged_parent = open_dir(s->parent_path());
    if (!staged_parent) return fail("no staging directory at " + r.staging_path.string());
    const std::string staged_name = s->filename().string(), home_name = h->filename().string();
    Fd staged(::openat(staged_parent->get(), staged_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staged.get() < 0) return fail("no staging directory at " + r.staging_path.string());
    auto home_dir = DH_TRY(home(r.account_home));
    auto home_parent = DH_TRY(open_dir(home_dir.parent_path()));
    Fd current(::openat(home_parent.get(), home_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0) return fail(r.account_home.string() + ": " + std::strerror(errno));
    struct stat was {}, restored {};
    if (::fstat(current.get(), &was) != 0 || ::fstat(staged.get(), &restored) != 0) return fail(std::strerror(errno));
    if (was.st_uid != restored.st_uid)
      return fail("the restored home " + r.staging_path.string() + " does not belong to the home's owner");
    auto turn = whole_home(current);
    if (::renameat2(home_parent.get(), home_name.c_str(), staged_parent->get(), staged_name.c_str(), RENAME_EXCHANGE) != 0)
      return fail("swap " + r.account_home.string() + " and " + r.staging_path.string() + ": " + std::strerror(errno));
    return ok(hc::resp::HomeDirSwapped{});
  }
  Answer operator()(const hc::req::SetCronJobs& r) {
    auto held = records();
    std::string text;
    for (const auto& e : r.entries) {
      if (e.schedule.find('\n') != std::string::npos || e.command.find('\n') != std::string::npos) {
        return bad_params("cron entries must be single lines");
      }
      text += e.schedule + " " + e.command + "\n";
    }
    DH_TRY(write_text(sb.dir() / "cron" / std::to_string(r.uid), text, 0600));
    return ok(hc::resp::CronJobsSet{});
  }

  // The file manager: everything inside the account's home, done with the account's rights on
  // descriptors opened beneath it (dev_helper/home.hpp).
  Answer operator()(const hc::req::FsReadDir& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto dir = DH_DO(home::open_beneath(h.fd.get(), r.rel_path, O_RDONLY | O_DIRECTORY));
    return ok(hc::resp::FsDirListed{list_dir(dir.get())});
  }
  Answer operator()(const hc::req::FsReadFile& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto fd = DH_DO(home::file_beneath(h.fd.get(), r.rel_path, O_RDONLY));
    if (streamed) return Answer{std::nullopt, 0, {}, std::move(fd)};
    auto bytes = DH_TRY(read_fd(fd, r.rel_path));
    const auto size = bytes.size();
    return ok(hc::resp::FsFileRead{std::move(bytes), size});
  }
  Answer operator()(const hc::req::FsWriteFile& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.rel_path});
    const std::string_view bytes(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    DH_DO(home::write_beneath(h.fd.get(), r.rel_path, bytes, r.mode & 0777));
    return ok(hc::resp::FsFileWritten{r.bytes.size()});
  }
  // A deletion or a move takes an entry as it is (a link is the link, never what it leads to);
  // the home itself ("", ".", "./", ...) is never such an entry.
  Answer operator()(const hc::req::FsDelete& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.rel_path});
    auto leaf = DH_DO(home::leaf_beneath(h.fd.get(), r.rel_path));
    if (auto done = home::remove_at(leaf.dir.get(), leaf.name, r.recursive); !done) {
      if (done.error().code == hc::refusal::no_such_entry) return missing(r.rel_path);
      return refused_by(done.error());
    }
    return ok(hc::resp::FsDeleted{});
  }
  Answer operator()(const hc::req::FsRename& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.src_rel_path, r.dst_rel_path});
    auto src = DH_DO(home::leaf_beneath(h.fd.get(), r.src_rel_path));
    auto dst = DH_DO(home::leaf_beneath(h.fd.get(), r.dst_rel_path));
    if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) return missing(r.src_rel_path);
      if (errno == EEXIST) return taken(r.dst_rel_path);
      return refused_by(home::failure(errno, r.src_rel_path));
    }
    return ok(hc::resp::FsRenamed{});
  }
  Answer operator()(const hc::req::FsChmod& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.rel_path});
    auto parts = DH_DO(home::parts_of(r.rel_path));
    if (parts.empty()) {
      auto self = DH_DO(home::open_beneath(h.fd.get(), "", O_RDONLY | O_DIRECTORY));
      if (::fchmod(self.get(), r.mode & 0777) != 0) return refused_by(home::failure(errno, r.rel_path));
      return ok(hc::resp::FsChmodApplied{});
    }
    auto leaf = DH_DO(home::leaf_beneath(h.fd.get(), r.rel_path));
    // Through the descriptor of the entry itself; a link is refused, never followed.
    if (::fchmodat(leaf.dir.get(), leaf.name.c_str(), r.mode & 0777, AT_SYMLINK_NOFOLLOW) != 0)
      return refused_by(home::failure(errno == EOPNOTSUPP ? ELOOP : errno, r.rel_path));
    return ok(hc::resp::FsChmodApplied{});
  }
  // Every missing directory on the way is made with the mode asked; an existing directory is
  // success (the trash directory is made before every move, a site's document root at every
  // provisioning).
  Answer operator()(const hc::req::FsMkdir& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.rel_path});
    if (DH_DO(home::parts_of(r.rel_path)).empty()) return ok(hc::resp::FsDirCreated{});
    auto leaf = DH_DO(home::leaf_beneath(h.fd.get(), r.rel_path, r.mode & 0777));
    struct stat there {};
    if (::fstatat(leaf.dir.get(), leaf.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return S_ISDIR(there.st_mode) ? ok(hc::resp::FsDirCreated{}) : taken(r.rel_path);
    DH_DO(home::dir_beneath(leaf.dir.get(), leaf.name, r.mode & 0777));
    return ok(hc::resp::FsDirCreated{});
  }
  Answer operator()(const hc::req::FsSearch& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto root = DH_DO(home::open_beneath(h.fd.get(), r.root_rel_path, O_RDONLY | O_DIRECTORY));
    std::string prefix;
    for (const auto& p : DH_DO(home::parts_of(r.root_rel_path))) prefix += p + "/";
    constexpr std::size_t limit = 1000;
    hc::resp::FsSearchResults out;
    home::walk(root.get(), [&](const std::string& rel, const struct stat& info) {
      const auto slash = rel.rfind('/');
      if (rel.find(r.pattern, slash == std::string::npos ? 0 : slash + 1) == std::string::npos) return true;
      if (out.matches.size() == limit) {
        out.truncated = true;
        return false;
      }
      hc::FsEntry& e = out.matches.emplace_back();
      e.name = prefix + rel;
      describe(e, info);
      return true;
    });
    return ok(std::move(out));
  }
  Answer operator()(const hc::req::FsCopy& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.dst_rel_path});
    auto src = DH_DO(home::leaf_beneath(h.fd.get(), r.src_rel_path));
    auto dst = DH_DO(home::leaf_beneath(h.fd.get(), r.dst_rel_path));
    struct stat info {};
    if (::fstatat(src.dir.get(), src.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return missing(r.src_rel_path);
    if (struct stat there {}; ::fstatat(dst.dir.get(), dst.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return taken(r.dst_rel_path);
    if (S_ISDIR(info.st_mode)) {
      const std::string from = joined_parts(DH_DO(home::parts_of(r.src_rel_path)));
      if (joined_parts(DH_DO(home::parts_of(r.dst_rel_path))).starts_with(from + "/"))
        return bad_params("cannot copy a directory into itself: " + r.src_rel_path);
    }
    auto bytes = DH_DO(home::copy_at(src.dir.get(), src.name, dst.dir.get(), dst.name));
    return ok(hc::resp::FsCopied{bytes});
  }
  Answer operator()(const hc::req::FsExtract& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.dest_rel_path});
    auto n = DH_DO(archive::extract(h.fd.get(), r.archive_rel_path, r.dest_rel_path, r.format, r.temp_token,
                                    archive_bounds(r.account_uid)));
    return ok(hc::resp::FsExtracted{n});
  }
  Answer operator()(const hc::req::FsCompress& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.dest_rel_path});
    auto n = DH_DO(archive::compress(h.fd.get(), r.src_rel_paths, r.dest_rel_path, r.format, archive_bounds(r.account_uid)));
    return ok(hc::resp::FsCompressed{n});
  }

  Answer operator()(const hc::req::WpDownload& r) {
    const std::string text = "development helper: stands in for the WordPress " + r.version + " archive\n";
    DH_TRY(write_host_file(r.dest_path, text, 0644));
    return ok(hc::resp::WpDownloaded{text.size()});
  }
  // The WordPress verbs act beneath the account's home as the file manager does: with the
  // account's rights, so that WordPress's files are the account's.
  Answer operator()(const hc::req::WpExtract& r) {
    auto a = sb.host(r.archive_path);
    if (!a) return bad_params(a.error());
    if (!fs::is_regular_file(fs::symlink_status(*a))) return fail("no archive at " + r.archive_path.string());
    auto h = DH_TRY(open_home(r.account_home, r.owner_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.docroot_rel_path});
    auto d = DH_DO(home::dir_beneath(h.fd.get(), r.docroot_rel_path, 0755));
    // The top of a release: two files and the two directories beside them.
    DH_DO(home::write_beneath(d.get(), "index.php", wp_placeholder_index, 0644));
    for (const char* f : {"wp-config-sample.php", "wp-admin/index.php", "wp-includes/version.php"})
      DH_DO(home::write_beneath(d.get(), f, wp_placeholder, 0644));
    DH_DO(home::write_beneath(d.get(), wp_placeholder_notice,
                              "The development helper downloads no WordPress release: the files of this install are "
                              "placeholders that say so, beside a real wp-config.php.\n",
                              0644));
    return ok(hc::resp::WpExtracted{});
  }
  Answer operator()(const hc::req::WpWriteConfig& r) {
    auto h = DH_TRY(open_home(r.account_home, r.owner_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.config_rel_path});
    const auto& b = r.rendered_bytes.value;
    DH_DO(home::write_beneath(h.fd.get(), r.config_rel_path,
                              std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), 0640));
    return ok(hc::resp::WpConfigWritten{});
  }
  Answer operator()(const hc::req::WpRunInstall& r) {
    auto h = DH_TRY(open_home(r.account_home, r.owner_uid));
    home::AsAccount as(h.as);
    auto turn = turns_in(h.fd, {r.docroot_rel_path});
    if (!home::open_beneath(h.fd.get(), r.docroot_rel_path, O_RDONLY | O_DIRECTORY))
      return fail("no docroot at " + r.docroot_rel_path);
    return ok(hc::resp::WpInstalled{});
  }
  Answer operator()(const hc::req::PmaSignonKeyWrite& r) {
    auto held = records();
    return write_own({"secrets", "pma-signon.key"}, hc::to_bytes(r.key_b64.value), 0600, hc::resp::PmaSignonKeyWritten{});
  }
  // Where a host keeps its mail API token, so that fs_read_config_file of that path reads it.
  Answer operator()(const hc::req::MailcowApiTokenWrite& r) {
    auto held = records();
    auto p = sb.host("/etc/halvenore/mailcow_api.token");
    if (!p) return bad_params(p.error());
    DH_TRY(write_file(*p, hc::to_bytes(r.token.value), 0600));
    return ok(hc::resp::MailcowApiTokenWritten{});
  }
  Answer operator()(const hc::req::JailProvision& r) {
    auto held = records();
    const auto dir = sb.dir() / "jails" / std::to_string(r.account_uid);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    if (r.skeleton_path) {
      auto s = sb.host(*r.skeleton_path);
      if (!s) return bad_params(s.error());
      if (fs::is_directory(*s)) {
        fs::copy(*s, dir, fs::copy_options::recursive | fs::copy_options::skip_existing | fs::copy_options::copy_symlinks, ec);
      }
    }
    return ok(hc::resp::JailProvisioned{});
  }
  Answer operator()(const hc::req::JailRefreshBindMounts& r) {
    auto held = records();
    DH_TRY(write_text(sb.dir() / "jails" / std::to_string(r.account_uid) / ".bind-mounts", "refreshed\n", 0644));
    return ok(hc::resp::JailBindMountsRefreshed{});
  }
  // The accounts whose jail is ready get SFTP inside their home; every other account user
  // (hv-*), listed as pending or not listed at all, is refused.
  Answer operator()(const hc::req::SshdConfigRender& r) {
    auto held = records();
    std::vector<std::string> ready;
    for (const auto& a : r.accounts) {
      if (!plain_name(a.username)) return bad_params("invalid user name: " + a.username);
      if (a.jail_state == "ready") ready.push_back(a.username);
    }
    std::string text = "# development helper\n";
    std::string exceptions;
    if (!ready.empty()) {
      std::string names;
      for (const auto& n : ready) {
        names += (names.empty() ? "" : ",") + n;
        exceptions += ",!" + n;
      }
      text += "Match User " + names +
              "\n  ChrootDirectory %h\n  ForceCommand internal-sftp\n  AllowTcpForwarding no\n  X11Forwarding no\n";
    }
    text += "Match User hv-*" + exceptions +
            "\n  PasswordAuthentication no\n  PubkeyAuthentication no\n  KbdInteractiveAuthentication no\n"
            "  ForceCommand /usr/sbin/nologin\n";
    DH_TRY(write_text(sb.dir() / "sshd" / "halvenord.conf", text, 0644));
    return ok(hc::resp::SshdConfigRendered{});
  }
  Answer operator()(const hc::req::JailNodeMount& r) {
    auto held = records();
    DH_TRY(write_text(sb.dir() / "jails" / std::to_string(r.account_uid) / ".node-mounted", "", 0644));
    return ok(hc::resp::JailNodeMounted{});
  }
  Answer operator()(const hc::req::JailNodeUnmount& r) {
    auto held = records();
    std::error_code ec;
    fs::remove(sb.dir() / "jails" / std::to_string(r.account_uid) / ".node-mounted", ec);
    return ok(hc::resp::JailNodeUnmounted{});
  }
  Answer operator()(const hc::req::FsReadConfigFile& r) {
    auto p = sb.host(r.path);
    if (!p) return bad_params(p.error());
    auto bytes = DH_TRY(read_file(*p));
    return ok(hc::resp::ConfigFileRead{std::move(bytes)});
  }
  Answer operator()(const hc::req::GitSubprocess& r) {
    return ok(hc::resp::SubprocessResult{0, "", "development helper: " + r.program + " was not run\n"});
  }
  // The Git backend: the command runs in the sandbox's copy of its directory, which must lie
  // in the sandbox's copy of the account's home (reached without following a link), as the
  // account's user: the owner of that home, never root.
  Answer run_command(const hc::req::GitSubprocess& r) {
    auto h = DH_TRY(home(r.account_home));
    auto cwd = sb.host(r.cwd);
    if (!cwd) return bad_params(cwd.error());
    const auto rel = cwd->lexically_relative(h);
    if (rel.empty() || *rel.begin() == "..") return bad_params("cwd is outside the account's home: " + r.cwd.string());
    auto home_fd = DH_TRY(open_dir(h));
    auto as = DH_TRY(account_user(r.account_uid, home_fd, h));
    std::optional<Owner> who;
    if (as) who = Owner{as->uid, as->gid};
    home::AsAccount acting(who);
    auto dir = home::open_beneath(home_fd.get(), rel.string(), O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error().code == invalid_params ? refused_by(dir.error())
                                                          : fail("no such directory: " + r.cwd.string() + " (" + dir.error().message + ")");
    // One command at a time in a document root (its repository and work tree), whoever asks:
    // the directory's turn, and the home's shared.
    const auto repository = Turns::directory(dir->get());
    const auto whole_home = Turns::home(home_fd.get());
    if (!repository || !whole_home) return fail(r.cwd.string() + ": " + std::strerror(errno));
    st.turns.note_repository(*repository);
    auto turn = st.turns.take({{*whole_home, Turns::Mode::Shared}, {*repository, Turns::Mode::Whole}});
    git::Command c{r.program, r.args, dir->get(), h, st.options.git->global_config, r.timeout_secs, as};
    auto done = git::run(st.runner, c);
    if (!done) return fail(done.error());
    return ok(std::move(*done));
  }
  // The restic backend: restic with the sandbox's paths, answered with what it printed.
  Answer run_command(const hc::req::ResticRun& r) {
    const auto& b = *st.options.restic;
    std::string repo;
    if (b.repository) {
      repo = *b.repository;
    } else {
      auto mapped = sb.host(r.args.repo.value);
      if (!mapped) return bad_params(mapped.error());
      repo = mapped->string();
    }
    const fs::path root = sb.dir() / "root";
    std::vector<std::string> args{"--json", "--repo", repo, "--password-file", b.password_file, "--cache-dir",
                                  (sb.dir() / "restic-cache").string()};
    const auto tags = [&] {
      for (const auto& t : r.args.tags) args.insert(args.end(), {"--tag", t});
    };
    std::optional<Fd> restore_target;
    std::optional<std::uint64_t> largest;
    switch (r.args.action) {
      case hc::ResticAction::Backup: {
        args.push_back("backup");
        tags();
        // What a backup reads is bounded by what its account may keep: a sparse file claims
        // gigabytes it does not hold, and restic would read every one of them.
        largest = largest_backed_up(r.args.paths);
        args.insert(args.end(), {"--exclude-larger-than", std::to_string(largest.value_or(st.options.limits.backup_file_bytes))});
        args.push_back("--");
        for (const auto& p : r.args.paths) {
          auto mapped = sb.host(p);
          if (!mapped) return bad_params(mapped.error());
          args.push_back(mapped->string());
        }
        break;
      }
      case hc::ResticAction::Restore: {
        if (!r.args.snapshot_id || r.args.paths.size() != 1) return bad_params("restore needs a snapshot id and one target");
        auto target = sb.host(r.args.paths.front());
        if (!target) return bad_params(target.error());
        if (*target == sb.dir() / "root") return bad_params("not a staging directory: " + r.args.paths.front().string());
        // The staging directory: made by the helper, its own, in the host's staging root.
        auto parent = open_dir(target->parent_path(), true, 0700);
        if (!parent) return fail(parent.error());
        if (::mkdirat(parent->get(), target->filename().c_str(), 0700) != 0 && errno != EEXIST)
          return fail(target->string() + ": " + std::strerror(errno));
        Fd made(::openat(parent->get(), target->filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0) return fail(target->string() + ": " + std::strerror(errno));
        restore_target = std::move(made);
        args.insert(args.end(), {"restore", "--target", target->string(), "--", *r.args.snapshot_id});
        break;
      }
      case hc::ResticAction::Snapshots: args.push_back("snapshots"); tags(); break;
      case hc::ResticAction::Forget: {
        args.push_back("forget");
        tags();
        const auto keep = [&](const char* flag, const std::optional<std::uint32_t>& n) {
          if (n) args.insert(args.end(), {flag, std::to_string(*n)});
        };
        keep("--keep-daily", r.args.keep_daily);
        keep("--keep-weekly", r.args.keep_weekly);
        keep("--keep-monthly", r.args.keep_monthly);
        break;
      }
      case hc::ResticAction::Prune: args.push_back("prune"); break;
      case hc::ResticAction::Check: args.push_back("check"); break;
      case hc::ResticAction::Unlock: args.push_back("unlock"); break;
      case hc::ResticAction::Stats: args.push_back("stats"); tags(); break;
    }
    const char* home = std::getenv("HOME");
    const auto deadline = st.options.deadlines.restic;
    runner::Bounds bounds{.deadline = deadline, .max_output = std::size_t{16} << 20};
    if (r.args.action == hc::ResticAction::Backup) bounds.stop_when = stalled_on_a_special_file(root);
    runner::Program restic{.path = b.binary, .argv = {b.binary}, .env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                                                         std::string("HOME=") + (home ? home : "/"),
                                                                         "LANG=C.UTF-8"}};
    restic.argv.insert(restic.argv.end(), args.begin(), args.end());
    auto ran = st.runner.run(restic, bounds);
    if (!ran) return fail(ran.error());
    if (ran->timed_out) ran->err += "restic: " + runner::timed_out_text(deadline) + "\n";
    if (!ran->stopped.empty()) ran->err += "restic: " + ran->stopped + "\n";
    if (ran->timed_out || !ran->stopped.empty()) ran->exit_code = ran->exit_code == 0 ? 1 : ran->exit_code;
    if (largest) ran->err += "files larger than " + std::to_string(*largest) + " bytes (the account's quota) were left out\n";
    hc::resp::ResticRan out{std::move(ran->out), std::move(ran->err), ran->exit_code};
    if (out.exit_code != 0) return ok(std::move(out));
    if (r.args.action == hc::ResticAction::Snapshots) out.stdout = unmap_paths(out.stdout, root);
    if (restore_target) {
      // restic restores the sandbox's path below the target: lift the host's tree up to it.
      if (auto lifted = lift_restored(*restore_target, root); !lifted.empty()) return fail(lifted);
    }
    return ok(std::move(out));
  }
  // The quota of the account whose home a backup reads, when the helper was told it.
  std::optional<std::uint64_t> largest_backed_up(const std::vector<hc::Path>& paths) {
    auto held = records();
    for (const auto& p : paths) {
      for (const auto& [uid, home] : st.homes) {
        const auto rel = fs::path(p).lexically_relative(home);
        if (rel.empty() || *rel.begin() == "..") continue;
        if (auto q = st.quotas.find(uid); q != st.quotas.end() && q->second.disk_bytes > 0) return q->second.disk_bytes;
      }
    }
    return std::nullopt;
  }
  // The watch of a backup: restic reports the files it reads each moment (its status lines); a
  // backup that has not moved for a few seconds while one of them is no regular file (a FIFO a
  // tenant swapped in after restic looked, which restic's open waits on forever) is ended.
  static std::function<std::string(std::string_view)> stalled_on_a_special_file(const fs::path& root) {
    struct Watch {
      std::string last;
      std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    };
    auto watch = std::make_shared<Watch>();
    return [watch, root](std::string_view out) -> std::string {
      const auto at = out.rfind(R"({"message_type":"status")");
      if (at == std::string_view::npos) return {};
      const auto end = out.find('\n', at);
      if (end == std::string_view::npos) return {};
      boost::system::error_code ec;
      const auto status = boost::json::parse(out.substr(at, end - at), ec);
      if (ec || !status.is_object()) return {};
      const auto& o = status.get_object();
      // Where it is: what it has read, and what it reads (the time it reports moves on anyway).
      std::string progress;
      for (const char* key : {"bytes_done", "files_done", "current_files"}) {
        if (const auto* v = o.if_contains(key)) progress += boost::json::serialize(*v) + "|";
      }
      const auto now = std::chrono::steady_clock::now();
      if (progress != watch->last) {
        watch->last = std::move(progress);
        watch->since = now;
        return {};
      }
      if (now - watch->since < std::chrono::seconds(3)) return {};
      const auto* files = o.if_contains("current_files");
      if (files == nullptr || !files->is_array()) return {};
      for (const auto& f : files->get_array()) {
        if (!f.is_string()) continue;
        struct stat info {};
        const std::string path(f.get_string());
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
          const std::string shown = path.starts_with(root.string() + "/") ? path.substr(root.string().size()) : path;
          return "stopped: " + shown + " is not a regular file";
        }
      }
      return {};
    };
  }
  // The sandbox's paths in restic's snapshot listing, as host paths.
  static std::string unmap_paths(const std::string& listing, const fs::path& root) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(listing, ec);
    if (ec || !parsed.is_array()) return listing;
    auto* doc = &parsed;
    const std::string prefix = root.string();
    for (auto& snap : doc->get_array()) {
      auto* paths = snap.is_object() ? snap.get_object().if_contains("paths") : nullptr;
      if (paths == nullptr || !paths->is_array()) continue;
      for (auto& p : paths->get_array()) {
        if (!p.is_string()) continue;
        std::string s(p.get_string());
        if (s.starts_with(prefix + "/")) p = s.substr(prefix.size());
      }
    }
    return boost::json::serialize(*doc);
  }
  // <target>/<root without its leading />/... becomes <target>/...; "" or what failed.
  static std::string lift_restored(const Fd& target, const fs::path& root) {
    // The restored copy of the sandbox's root, reached one level at a time from the target.
    std::vector<std::string> parts;
    for (const auto& p : root.relative_path()) parts.push_back(p.string());
    if (parts.empty()) return {};
    Fd at(::fcntl(target.get(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Fd next(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return {};  // nothing of the sandbox's root was restored
      at = std::move(next);
    }
    constexpr const char* held = ".restored-tree";
    if (::renameat(at.get(), parts.back().c_str(), target.get(), held) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (auto gone = home::remove_at(target.get(), parts.front(), true); !gone) return gone.error().message;
    Fd tree(::openat(target.get(), held, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto names = home::names_in(tree.get());
    if (!names) return names.error().message;
    for (const auto& n : *names) {
      if (::renameat2(tree.get(), n.c_str(), target.get(), n.c_str(), RENAME_NOREPLACE) != 0) return n + ": " + std::strerror(errno);
    }
    if (::unlinkat(target.get(), held, AT_REMOVEDIR) != 0) return std::string(held) + ": " + std::strerror(errno);
    return {};
  }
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
  // The MariaDB backend's dump: mariadb-dump of the database into the file, which its owner
  // (the account) opened.
  Answer run_command(const hc::req::MariadbDumpDb& r) {
    if (!plain_name(r.db_name) || r.db_name.starts_with('-')) return bad_params("invalid database name: " + r.db_name);
    if (auto p = sb.host(r.dest_path); !p) return bad_params(p.error());
    auto turn = st.turns.take(Turns::database(r.db_name));
    auto out = DH_DO(open_host_file(r.dest_path, true, Owner{r.owner_uid, r.owner_gid}));
    const auto deadline = st.options.deadlines.dump;
    auto ran = st.runner.run({.path = "mariadb-dump",
                              .argv = {"mariadb-dump", "--no-defaults", "--protocol=socket",
                                       "--socket=" + *st.options.mariadb_socket, "--user=root", "--single-transaction",
                                       "--routines", "--triggers", r.db_name},
                              .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"},
                              .stdout_fd = out.get()},
                             {.deadline = deadline});
    if (!ran) return fail(ran.error());
    if (ran->timed_out) return fail("mariadb-dump: " + runner::timed_out_text(deadline));
    if (ran->exit_code != 0) return fail("mariadb-dump: " + ran->err);
    struct stat info {};
    ::fstat(out.get(), &info);
    return ok(hc::resp::MariadbDbDumped{static_cast<std::uint64_t>(info.st_size)});
  }
  // The MariaDB backend's import: the dump runs as an account of its own that may use the
  // target database only, so a dump that names another database (mysql) is refused by the
  // server; the account is dropped afterwards. The dump is the tenant's to write: it is opened
  // with the rights of its directory's owner, and the client runs in its sandbox mode, so a
  // client command in it (\! to run a program, \. or source to read a file, tee) ends the
  // import instead of running.
  Answer run_command(const hc::req::MariadbImportDump& r) {
    if (!plain_name(r.db_name) || r.db_name.starts_with('-')) return bad_params("invalid database name: " + r.db_name);
    if (auto p = sb.host(r.src_path); !p) return bad_params(p.error());
    auto in = open_host_file(r.src_path, false);
    if (!in) return in.error().code == hc::refusal::no_such_entry ? fail("no dump at " + r.src_path.string()) : refused_by(in.error());
    // One import into a database at a time.
    auto turn = st.turns.take(Turns::database(r.db_name));
    const std::string& socket = *st.options.mariadb_socket;
    const std::string user = "hv_import_" + random_hex(6);
    const std::string password = random_hex(16);
    const std::string account = mariadb::literal(user) + "@'localhost'";
    std::string prepare;
    if (r.drop_existing) prepare += "DROP DATABASE IF EXISTS " + mariadb::identifier(r.db_name) + ";\n";
    prepare += "CREATE DATABASE IF NOT EXISTS " + mariadb::identifier(r.db_name) + ";\n";
    prepare += "CREATE USER " + account + " IDENTIFIED BY " + mariadb::literal(password) + ";\n";
    prepare += "GRANT ALL PRIVILEGES ON " + mariadb::grant_database(r.db_name) + ".* TO " + account + ";\n";
    if (auto failed = mariadb::run(st.runner, socket, prepare); !failed.empty()) return fail(failed);
    const auto deadline = st.options.deadlines.import;
    auto ran = st.runner.run({.path = "mariadb",
                              .argv = {"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket,
                                       "--user=" + user, "--database=" + r.db_name, "--batch", "--sandbox"},
                              .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "MYSQL_PWD=" + password},
                              .stdin_fd = in->get()},
                             {.deadline = deadline});
    (void)mariadb::run(st.runner, socket, "DROP USER IF EXISTS " + account + ";\n");
    if (!ran) return fail(ran.error());
    if (ran->timed_out) return fail("mariadb: " + runner::timed_out_text(deadline));
    if (ran->exit_code != 0) return fail("mariadb: " + ran->err);
    return ok(hc::resp::MariadbDumpImported{});
  }
  // The applications: each verb of a site's application takes its turn (the site's), and the
  // map of running ones is read and changed under records_mu only.
  Answer operator()(const hc::req::WriteAppUnit& r) {
    if (!plain_name(r.site_id)) return bad_params("invalid site id");
    auto turn = st.turns.take(Turns::application(r.site_id));
    return write_own({"systemd", "app-" + r.site_id + ".service.d", "override.conf"}, r.drop_in_bytes, 0644,
                     hc::resp::AppUnitWritten{});
  }
  std::optional<hc::resp::AppStatusReport> scripted_app(const std::string& site_id) {
    auto held = records();
    if (auto it = st.app_reports.find(site_id); it != st.app_reports.end()) return it->second;
    return std::nullopt;
  }
  std::shared_ptr<AppProcess> app_process(const std::string& site_id) {
    auto held = records();
    auto it = st.app_processes.find(site_id);
    return it == st.app_processes.end() ? nullptr : it->second;
  }
  Answer operator()(const hc::req::AppControl& r) {
    if (!plain_name(r.site_id)) return bad_params("invalid site id");
    auto turn = st.turns.take(Turns::application(r.site_id));
    if (auto scripted = scripted_app(r.site_id)) return ok(hc::resp::AppControlled{scripted->active});
    if (st.options.run_apps) {
      // Like an enabled unit, a started application runs again when the helper starts again
      // (DevHelper::serve_installed); a stopped one does not.
      const fs::path started_mark = sb.dir() / "systemd" / ("app-" + r.site_id + ".service.d") / "started";
      if (r.action != hc::AppAction::Start) {
        stop_app(r.site_id);
        std::error_code ignored;
        fs::remove(started_mark, ignored);
      }
      if (r.action != hc::AppAction::Stop) {
        if (auto started = start_app(r.site_id); !started) return fail(started.error());
        DH_TRY(write_text(started_mark, "", 0644));
      }
      auto app = app_process(r.site_id);
      return ok(hc::resp::AppControlled{app && app->process->running()});
    }
    auto held = records();
    const bool active = r.action != hc::AppAction::Stop;
    st.apps[r.site_id] = active;
    return ok(hc::resp::AppControlled{active});
  }
  // Running while its process runs and, for an application given a port, while a process of its
  // account listens there: any local user may listen on a loopback port first, and the site's
  // visitors would reach that one.
  Answer operator()(const hc::req::ReadAppStatus& r) {
    if (!plain_name(r.site_id)) return bad_params("invalid site id");
    auto turn = st.turns.take(Turns::application(r.site_id));
    if (auto scripted = scripted_app(r.site_id)) return ok(*scripted);
    if (st.options.run_apps) {
      auto app = app_process(r.site_id);
      if (app && app->process->running()) {
        if (app->port == 0 || apps::listening(app->port, app->uid)) return ok(hc::resp::AppStatusReport{true, "running", 0});
        return ok(hc::resp::AppStatusReport{false, "start", 0});
      }
      if (!app || !app->process->ended()) return ok(hc::resp::AppStatusReport{false, "dead", 0});
      const int status = *app->process->ended();
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return ok(hc::resp::AppStatusReport{false, code == 0 ? "exited" : "failed", code});
    }
    auto held = records();
    const bool active = st.apps.contains(r.site_id) && st.apps[r.site_id];
    return ok(hc::resp::AppStatusReport{active, active ? "running" : "dead", 0});
  }
  Answer operator()(const hc::req::DeleteAppUnit& r) {
    if (!plain_name(r.site_id)) return bad_params("invalid site id");
    auto turn = st.turns.take(Turns::application(r.site_id));
    stop_app(r.site_id);
    {
      auto held = records();
      st.app_processes.erase(r.site_id);
      st.apps.erase(r.site_id);
    }
    return remove_own({"systemd", "app-" + r.site_id + ".service.d"}, hc::resp::AppUnitDeleted{});
  }
  // Ends the site's application and everything it started (it leads a PID namespace); how it
  // ended is kept.
  void stop_app(const std::string& site_id) {
    if (auto app = app_process(site_id)) {
      app->process->end();
      if (app->log_pump.joinable()) app->log_pump.join();
    }
  }
  // Starts the program of the site's unit as its account (dev_helper/apps.hpp); one already
  // running stays as it is. A port another user's process listens on is refused: the site's
  // visitors would reach that process.
  hv::Result<void, std::string> start_app(const std::string& site_id) {
    if (auto app = app_process(site_id); app && app->process->running()) return {};
    auto drop_in = read_file(sb.dir() / "systemd" / ("app-" + site_id + ".service.d") / "override.conf");
    if (!drop_in) return std::unexpected("no unit for site " + site_id);
    auto unit = apps::parse_drop_in(std::string_view(reinterpret_cast<const char*>(drop_in->data()), drop_in->size()));
    if (!unit) return std::unexpected(unit.error());
    if (!plain_name(unit->user)) return std::unexpected("invalid user name: " + unit->user);
    std::uint32_t uid = 0;
    std::string home_text;
    {
      auto held = records();
      std::ifstream in(sb.dir() / "users" / unit->user);
      if (!(in >> uid >> home_text)) return std::unexpected("no such user: " + unit->user);
    }
    if (!unit->argv.front().starts_with('/')) return std::unexpected("ExecStart must name its program by its path");
    std::uint16_t port = 0;
    if (!unit->port.empty()) {
      const auto n = std::strtoul(unit->port.c_str(), nullptr, 10);
      if (n == 0 || n > 65535) return std::unexpected("invalid PORT: " + unit->port);
      port = static_cast<std::uint16_t>(n);
      if (apps::taken_by_another(port, uid)) return std::unexpected("port " + unit->port + " is taken by another user's process");
    }
    // A program of the home (a Python application's environment) is the sandbox's copy.
    if (unit->argv.front().starts_with(home_text + "/")) {
      auto mapped = sb.host(unit->argv.front());
      if (!mapped) return std::unexpected(mapped.error());
      unit->argv.front() = mapped->string();
    }
    auto h = home(home_text);
    if (!h) return std::unexpected(h.error());
    auto home_fd = open_dir(*h);
    if (!home_fd) return std::unexpected(home_fd.error());
    auto as = account_user(uid, *home_fd, *h);
    if (!as) return std::unexpected(as.error());
    auto cwd = sb.host(unit->working_directory);
    if (!cwd) return std::unexpected(cwd.error());
    const auto rel = cwd->lexically_relative(*h);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected("WorkingDirectory is outside the account's home");
    Fd dir;
    {
      std::optional<Owner> who;
      if (*as) who = Owner{(*as)->uid, (*as)->gid};
      home::AsAccount acting(who);
      auto opened = home::open_beneath(home_fd->get(), rel.string(), O_RDONLY | O_DIRECTORY);
      if (!opened) return std::unexpected("WorkingDirectory: " + opened.error().message);
      dir = std::move(*opened);
    }
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + h->string(), "LANG=C.UTF-8"};
    if (!unit->port.empty()) env.push_back("PORT=" + unit->port);
    if (auto vars = read_file(sb.dir() / "apps" / (site_id + ".env"))) {
      for (auto& e : apps::env_entries(std::string_view(reinterpret_cast<const char*>(vars->data()), vars->size())))
        env.push_back(std::move(e));
    }
    auto log = own({"logs", "apps", site_id + ".log"});
    if (!log) return std::unexpected(log.error());
    if (auto made = make_dirs(log->parent_path(), 0755); !made) return std::unexpected(made.error());
    // Its output goes through a pipe the helper copies into the log, which is capped.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    auto started = st.runner.start({.path = unit->argv.front(),
                                    .argv = unit->argv,
                                    .env = std::move(env),
                                    .stdout_fd = write_end.get(),
                                    .stderr_fd = write_end.get(),
                                    .cwd_fd = dir.get(),
                                    .as = *as});
    if (!started) return std::unexpected(started.error());
    write_end = Fd();
    auto app = std::make_shared<AppProcess>();
    app->process = std::move(*started);
    app->port = port;
    app->uid = uid;
    app->log_pump = apps::pump_log(std::move(read_end), *log, st.options.limits.app_log_bytes);
    auto held = records();
    st.app_processes[site_id] = std::move(app);
    return {};
  }
  Answer operator()(const hc::req::RunAppBuild&) {
    return ok(hc::resp::AppBuildResult{0, "", "development helper: the build was not run\n"});
  }
  Answer operator()(const hc::req::WriteAppEnv& r) {
    if (!plain_name(r.site_id)) return bad_params("invalid site id");
    auto turn = st.turns.take(Turns::application(r.site_id));
    return write_own({"apps", r.site_id + ".env"}, r.rendered_env_bytes.value, 0600, hc::resp::AppEnvWritten{});
  }
  // The log's last lines, read from its end (and its rotated part before it), a bounded number
  // of bytes whatever the log's size.
  Answer operator()(const hc::req::ReadAppLogs& r) {
    auto p = own({"logs", "apps", r.site_id + ".log"});
    if (!p) return bad_params(p.error());
    auto lines = tail_lines(*p, r.n_lines);
    if (lines.size() < r.n_lines) {
      auto earlier = tail_lines(p->string() + ".1", r.n_lines - lines.size());
      lines.insert(lines.begin(), std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
    }
    return ok(hc::resp::AppLogLines{std::move(lines)});
  }
  // Counted and answered; the machine is never rebooted.
  Answer operator()(const hc::req::SystemReboot&) {
    auto held = records();
    ++st.reboots;
    return ok(hc::resp::SystemRebooting{});
  }
};

#undef DH_TRY

}  // namespace

DevHelper::State::~State() {
  // The calls still running end first (their programs at their deadlines), then the
  // applications with everything they started.
  workers.stop();
  for (auto& [site, app] : app_processes) {
    app->process->end();
    if (app->log_pump.joinable()) app->log_pump.join();
  }
}

DevHelper::Answer answer_request(DevHelper::State& st, const hc::Request& request, bool streamed) {
  Handler h{st, streamed};
  return std::visit(
      [&](const auto& r) -> DevHelper::Answer {
        // The backends that run programs for real.
        if constexpr (requires { h.run_command(r); }) {
          if (h.runs_command(r)) return h.run_command(r);
        }
        return h(r);
      },
      request.variant());
}

}  // namespace dev_helper
