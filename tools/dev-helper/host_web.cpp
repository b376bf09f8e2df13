// The host's web configuration, one resource with one turn (web_turn): vhosts, certificates,
// ACME challenges and PHP-FPM pools, each checked before it is installed, the reloads of the
// servers that load them, and the logs those servers write.
#include "dev_helper/call.hpp"
#include "dev_helper/nginx_check.hpp"
#include "dev_helper/php_fpm.hpp"
#include "dev_helper/site_fault.hpp"
#include "dev_helper/web.hpp"
#include "common/memory.hpp"
#include "common/log.hpp"
#include "helper_client/client.hpp"

#include <functional>

namespace dev_helper {

namespace {

constexpr std::string_view log_target = "halvenord::dev_helper";

struct HostWeb : Call {
  // A check of installed files of one kind, given in the order the server loads them: "" when
  // the server accepts them, otherwise its complaint (naming the installed files).
  using Check = std::function<std::string(const std::vector<fs::path>&)>;
  // What of `files` a server loads: every file but those of the sites at fault, found one at a
  // time (the first whose addition to the files before it makes `check` fail) and left out until
  // the rest pass. `verdict` is "" when they do, otherwise the complaint that no file is at fault
  // for.
  struct Loaded {
    std::vector<fs::path> files;
    std::vector<std::pair<std::string, std::string>> left_out;  // site, complaint
    std::string verdict;
  };
  static Loaded without_broken(std::vector<fs::path> files, const Check& check) {
    Loaded l{std::move(files), {}, {}};
    l.verdict = check(l.files);
    while (!l.verdict.empty()) {
      auto found = first_failing(l.files.size(), l.verdict, [&](std::size_t n) {
        return check(std::vector<fs::path>(l.files.begin(), l.files.begin() + static_cast<std::ptrdiff_t>(n)));
      });
      if (!found) break;
      l.left_out.emplace_back(l.files[found->index].stem().string(), std::move(found->verdict));
      l.files.erase(l.files.begin() + static_cast<std::ptrdiff_t>(found->index));
      l.verdict = check(l.files);
    }
    return l;
  }
  // One warning per site left out, naming it, `what` refuses its file and why.
  static void warn_left_out(const Loaded& l, const std::string& what) {
    for (const auto& [site, verdict] : l.left_out) {
      hv::log::warn(log_target, "a site whose file is broken is left out of the web configuration",
                    {{"site_id", site.c_str()}, {"check", what.c_str()}, {"error", verdict.c_str()}});
    }
  }
  // A change of `site`'s installed file `file` that `check` refuses together with every installed
  // file (`verdict`): accepted when it passes with the other sites' files that pass, while those
  // of sites at fault are left out (the change is not theirs to hold up); otherwise refused as its
  // own, with the complaint of the check that shows it. "" when accepted.
  std::string judged_change(const fs::path& file, const std::vector<fs::path>& installed, std::string verdict,
                            const Check& check, const std::string& what) {
    std::vector<fs::path> others = installed;
    std::erase(others, file);
    Loaded l = without_broken(std::move(others), check);
    if (l.left_out.empty() || !l.verdict.empty()) return verdict;
    l.files.push_back(file);
    std::sort(l.files.begin(), l.files.end());
    if (std::string own = check(l.files); !own.empty()) return own;
    warn_left_out(l, what);
    return "";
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
    const auto turn = DH_TURN(web_turn());
    auto p = own({"nginx", r.site_id + ".conf"});
    if (!p) return bad_params(p.error());
    if (auto made = web::private_dir(p->parent_path()); !made) return fail(made.error());
    // The password files it names become the helper's own copies before nginx may load it.
    const std::string vhost(r.rendered_config_bytes.begin(), r.rendered_config_bytes.end());
    if (auto why = web::install_password_files(sb, r.site_id, vhost, web_group()); !why.empty())
      return fail("the vhost of site " + r.site_id + " is not installed: " + why);
    if (!st.options.nginx_check) {
      DH_TRY(write_file(*p, r.rendered_config_bytes, 0600));
      return ok(hc::resp::NginxVhostWritten{});
    }
    std::optional<hc::Bytes> previous;
    if (fs::is_regular_file(*p)) previous = DH_TRY(read_file(*p));
    DH_TRY(write_file(*p, r.rendered_config_bytes, 0600));
    const auto installed = installed_vhosts();
    std::string verdict = check_vhosts(installed);
    if (verdict.empty()) return ok(hc::resp::NginxVhostWritten{});
    verdict = judged_change(*p, installed, std::move(verdict), vhost_check(), "nginx -t");
    if (verdict.empty()) return ok(hc::resp::NginxVhostWritten{});
    // nginx must never be asked to load a file it refuses: the earlier one goes back.
    if (previous) {
      DH_TRY(write_file(*p, *previous, 0600));
    } else {
      std::error_code ec;
      fs::remove(*p, ec);
    }
    return fail("nginx -t refused the vhost of site " + r.site_id + ": " + verdict);
  }
  // nginx -t over the installed vhosts `files`, as the stack's nginx serves them
  // (web::served_vhost) but on the ports they name: their logs are the helper's own files, their
  // certificates those a helper installed at their host paths below <sandbox>/root. What nginx
  // says of the copies it checks is said of the installed files.
  std::string check_vhosts(const std::vector<fs::path>& files) {
    const auto dir = sb.dir() / "nginx-check";
    std::error_code ec;
    fs::remove_all(dir / "sites", ec);
    if (auto made = web::private_dir(dir); !made) return made.error();
    fs::create_directories(dir / "sites", ec);
    if (ec) return (dir / "sites").string() + ": " + ec.message();
    std::vector<fs::path> copies;
    for (const auto& file : files) {
      auto bytes = read_file(file);
      if (!bytes) return bytes.error();
      auto served = web::served_vhost(std::string(bytes->begin(), bytes->end()), sb, file.stem().string(), std::nullopt,
                                      web_group());
      if (!served) return file.string() + ": " + served.error();
      copies.push_back(dir / "sites" / file.filename());
      if (auto w = write_text(copies.back(), *served, 0600); !w) return w.error();
    }
    return of_installed(nginx_test(st.options.nginx_check.value_or("nginx"), dir, copies), dir / "sites",
                        sb.dir() / "nginx");
  }
  Check vhost_check() {
    return [this](const std::vector<fs::path>& files) { return check_vhosts(files); };
  }
  Answer operator()(const hc::req::DeleteNginxVhost& r) {
    const auto turn = DH_TURN(web_turn());
    auto a = remove_own({"nginx", r.site_id + ".conf"}, hc::resp::NginxVhostDeleted{});
    // What nginx opened for the site goes with it.
    if (a.response) web::remove_site_files(sb, r.site_id);
    return a;
  }
  Answer operator()(const hc::req::ReloadNginx&) {
    const auto turn = DH_TURN(web_turn());
    if (!st.options.web) return ok(hc::resp::NginxReloaded{});
    // A site whose vhost no longer passes (a file it names went since it was installed) is left
    // out with a warning: the others are served.
    const Loaded loaded = without_broken(installed_vhosts(), vhost_check());
    warn_left_out(loaded, "nginx -t");
    const auto served = web::serve(*st.options.web, sb, st.options.nginx_check.value_or("nginx"), loaded.files);
    if (served.why.empty()) {
      // The reply says what the host's log says: the daemon raises the host's alert on it.
      hc::resp::NginxReloaded reloaded;
      std::vector<std::string> warnings;
      for (const auto& [site, verdict] : loaded.left_out)
        warnings.push_back("site " + site + " is left out of the web configuration: " + verdict);
      if (!served.stuck.empty())
        warnings.push_back("workers of nginx's earlier configuration do not end: they are stuck (" + served.stuck + ")");
      if (!warnings.empty()) reloaded.warnings = std::move(warnings);
      return ok(std::move(reloaded));
    }
    // A busy nginx changed nothing: the reload may go through later.
    if (served.busy) return Answer{std::nullopt, hc::refusal::service_unreachable, served.why, {}};
    return fail(served.why);
  }
  // A challenge's answer under its token's name, in the directory served on the ACME server's
  // HTTP-01 port.
  hv::Result<fs::path, std::string> challenge_file(const std::string& token) {
    if (!plain_name(token)) return std::unexpected("invalid name: " + token);
    if (st.options.acme_challenge_dir) return fs::path(*st.options.acme_challenge_dir) / token;
    return sb.dir() / "acme-challenge" / token;
  }
  Answer operator()(const hc::req::WriteAcmeChallenge& r) {
    const auto turn = DH_TURN(web_turn());
    auto p = challenge_file(r.token_name);
    if (!p) return bad_params(p.error());
    DH_TRY(write_text(*p, r.key_authz, 0644));
    return ok(hc::resp::AcmeChallengeWritten{});
  }
  Answer operator()(const hc::req::DeleteAcmeChallenge& r) {
    const auto turn = DH_TURN(web_turn());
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
    const auto turn = DH_TURN(web_turn());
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
    const auto turn = DH_TURN(web_turn());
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
    const auto turn = DH_TURN(web_turn());
    auto p = own({"php-fpm", r.php_version, r.site_id + ".conf"});
    if (!p) return bad_params(p.error());
    std::optional<hc::Bytes> previous;
    if (fs::is_regular_file(*p)) previous = DH_TRY(read_file(*p));
    if (auto made = web::private_dir(sb.dir() / "php-fpm"); !made) return fail(made.error());
    DH_TRY(write_file(*p, r.rendered_pool_bytes, 0600));
    // Like a vhost, a pool PHP-FPM refuses is never installed: the earlier one goes back.
    const Check check = pool_check(r.php_version);
    const auto installed = php_fpm::installed_pools(sb, r.php_version);
    if (std::string verdict = check(installed); !verdict.empty()) {
      verdict = judged_change(*p, installed, std::move(verdict), check, pool_refusal(r.php_version));
      if (!verdict.empty()) {
        if (previous) {
          DH_TRY(write_file(*p, *previous, 0600));
        } else {
          std::error_code ec;
          fs::remove(*p, ec);
        }
        return fail("php-fpm" + r.php_version + " -t refused the pool of site " + r.site_id + ": " + verdict);
      }
    }
    return write_own({"php-fpm", r.php_version, r.site_id + ".override.conf"}, r.rendered_unit_overrides_bytes, 0600,
                     hc::resp::PhpFpmPoolWritten{});
  }
  Answer operator()(const hc::req::DeletePhpFpmPool& r) {
    const auto turn = DH_TURN(web_turn());
    auto a = remove_own({"php-fpm", r.php_version, r.site_id + ".conf"}, hc::resp::PhpFpmPoolDeleted{});
    if (!a.response) return a;
    return remove_own({"php-fpm", r.php_version, r.site_id + ".override.conf"}, hc::resp::PhpFpmPoolDeleted{});
  }
  Answer operator()(const hc::req::ReloadPhpFpm& r) {
    const auto turn = DH_TURN(web_turn());
    if (!plain_name(r.php_version)) return bad_params("invalid php version: " + r.php_version);
    if (!st.php_fpm) return ok(hc::resp::PhpFpmReloaded{});
    // A pool that no longer passes (its user or working directory went since it was installed)
    // is left out with a warning: the others are run.
    const Check check = pool_check(r.php_version);
    const Loaded loaded = without_broken(php_fpm::installed_pools(sb, r.php_version), check);
    warn_left_out(loaded, pool_refusal(r.php_version));
    const std::string why = st.php_fpm->reload(sb, r.php_version, loaded.files,
                                               [this](const std::string& name) { return uid_of(name); }, web_group());
    if (why.empty()) return ok(hc::resp::PhpFpmReloaded{});
    return fail(why);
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
};

}  // namespace

Answer verbs::host_web(Call call, const hc::Request& request) { return dispatch(HostWeb{call}, request); }

}  // namespace dev_helper
