// The host: its accounts (users, homes, quotas, limits), the system's services and records
// (firewall, cron, SSH keys, jails, packages, DNS reloads) kept under the helper's records, and
// what a host's own files answer. A home removed with its account is removed as its owner,
// holding the home's turn whole.
#include "dev_helper/call.hpp"

#include <chrono>

namespace dev_helper {

namespace {

// Whole seconds since the Unix epoch on the wall clock, which can step when the host's time is
// set. Used here only to work out a certificate's expiry.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One call operator for each kind of request this part answers; the overload is picked by the
// request's type. Operators that read or change st take records() first and keep it in a local, so
// it lasts until the scope ends. The two that deal with a home's content, DeleteUser and
// ReadUserQuota, let it go before the long work starts.
struct Host : Call {
  // Rewrites both files whole from st, so closing a port or lifting a block needs no search in the
  // old text. Call it with the records held, after st has been changed. A block is one line,
  // "target # reason", or the bare target when the reason is empty.
  void save_firewall() {
    std::string ports, blocks;
    for (const auto& p : st.open_ports) ports += p + "\n";
    for (const auto& [t, reason] : st.blocks) blocks += t + (reason.empty() ? "" : " # " + reason) + "\n";
    (void)write_text(sb.dir() / "firewall" / "open-ports", ports, 0644);
    (void)write_text(sb.dir() / "firewall" / "blocked", blocks, 0644);
  }
  Answer operator()(const hc::req::Ping&) { return ok(hc::resp::Pong{}); }
  Answer operator()(const hc::req::ProvisionUser& r) {
    if (!plain_name(r.name)) return bad_params("invalid user name: " + r.name);
    auto held = records();
    // A host never hands an existing account (its home, its files) to a second owner. The same
    // user asked for again (a caller whose earlier reply was lost) is there already: done.
    if (fs::exists(sb.dir() / "users" / r.name)) {
      // The user file holds "uid home" on one line. With "1001 /home/a" recorded, a request for
      // 1001 and /home/a is a repeat and succeeds; another uid or another home under the same name
      // is refused.
      std::uint32_t uid = 0;
      std::string home;
      std::ifstream in(sb.dir() / "users" / r.name);
      if (in >> uid >> home && uid == r.uid && home == r.home_dir.string()) {
        // this-> is needed because the local string home hides the member function. The repeat
        // runs the home step again and refills st.homes, so the answer holds even if the first
        // attempt's records are gone.
        DH_TRY(this->home(r.home_dir, Owner::account(r.uid)));
        st.homes[r.uid] = r.home_dir;
        return ok(hc::resp::UserProvisioned{r.uid});
      }
      return fail("user " + r.name + " already exists");
    }
    std::error_code ec;
    // Uids must be unique as well as names, since quotas, keys, cron and jails are all filed by
    // uid. With ec passed, a users directory that can't be read gives an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(sb.dir() / "users", ec)) {
      std::uint32_t uid = 0;
      std::ifstream in(e.path());
      if (in >> uid && uid == r.uid) return fail("uid " + std::to_string(r.uid) + " is already in use");
    }
    DH_TRY(home(r.home_dir, Owner::account(r.uid)));
    st.homes[r.uid] = r.home_dir;
    // The user file comes last: if the home step fails, no file is left behind, and a retry passes
    // through the same checks as a first request.
    DH_TRY(write_text(sb.dir() / "users" / r.name, std::to_string(r.uid) + " " + r.home_dir.string() + "\n", 0644));
    return ok(hc::resp::UserProvisioned{r.uid});
  }
  // Deleting a user that isn't there still answers UserDeleted, so a caller may repeat the
  // request. The home stays on disk unless purge is set.
  Answer operator()(const hc::req::DeleteUser& r) {
    if (!plain_name(r.name)) return bad_params("invalid user name: " + r.name);
    const auto file = sb.dir() / "users" / r.name;
    std::uint32_t uid = 0;
    bool known = false;
    {
      // The uid has to be read before the file is removed, as st.homes is keyed by uid and the
      // request gives only a name.
      std::ifstream in(file);
      known = static_cast<bool>(in >> uid);
    }
    // The path is noted under the records and used after they are released, because the entry in
    // st.homes is erased in between. It stays empty without purge, without a known home, or when
    // the path doesn't map to the host; the account is removed all the same.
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
    // Runs with the records released, so emptying a large home doesn't hold up other requests. Its
    // result is not part of the answer.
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
  // Writes a drop-in for the account's slice: uid 1001 gets systemd/user-1001.slice.d/limits.conf.
  // The file is written whole, so a new request replaces all four limits together.
  Answer operator()(const hc::req::ApplySystemdResourceLimits& r) {
    auto held = records();
    const auto& l = r.limits;
    const std::string text = "[Slice]\nCPUWeight=" + std::to_string(l.cpu_shares) + "\nMemoryMax=" +
                             std::to_string(l.mem_max_bytes) + "\nTasksMax=" + std::to_string(l.pids_max) +
                             "\nIOWeight=" + std::to_string(l.io_weight) + "\n";
    DH_TRY(write_text(sb.dir() / "systemd" / ("user-" + std::to_string(r.uid) + ".slice.d") / "limits.conf", text, 0644));
    return ok(hc::resp::ResourceLimitsApplied{});
  }
  // Only the name is checked; no service is touched.
  Answer operator()(const hc::req::RestartService& r) {
    auto held = records();
    if (!plain_name(r.name)) return bad_params("invalid service name: " + r.name);
    return ok(hc::resp::ServiceRestarted{});
  }
  // The same recorded status is reported whichever service is asked about.
  Answer operator()(const hc::req::ServiceStatus&) {
    auto held = records();
    return ok(hc::resp::ServiceStatusReport{st.service_status});
  }
  // Limits come from the records and usage from a fresh walk of the home. An account without a
  // known home, or whose home can't be opened, still gets an answer, with usage as UserQuotaUsage
  // starts out.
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
          // Before ::, only namespaces and types are looked up, so this is the namespace home and
          // not the member function. The account's rights last until the end of this block.
          home::AsAccount as(Owner::account(r.uid));
          home::walk(fd->get(), [&](const std::string&, const struct stat& info) {
            ++u.inode_used;
            // Each entry counts as an inode, but only regular files add bytes, by their apparent
            // size: a directory and a 100-byte file make 2 inodes and 100 bytes. A sparse file
            // counts at its full length.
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
  // The empty scope matches only the entry opened without a source; scoped entries for the same
  // port stay open and are closed through FirewallCloseScopedPort.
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
    // A target is one word on its line in the blocked file, so a space or newline in it would blur
    // where the target ends. Blocking the same target again replaces its reason.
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
  // No certificate authority is contacted: both files hold only a comment line naming the domains.
  // The first domain names the directory, so a later request with the same first domain overwrites
  // these files.
  Answer operator()(const hc::req::AcmeRun& r) {
    auto held = records();
    if (r.domains.empty()) return bad_params("no domains");
    // All domains are checked before anything is written, so a bad one late in the list leaves
    // earlier files as they were.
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
    // The expiry is made up as 90 days from now, 90 * 86400 = 7776000 seconds, so callers that
    // plan renewals have a date to work with.
    return ok(hc::resp::AcmeIssued{*dir / "fullchain.pem", *dir / "privkey.pem", unix_now() + 90 * 86400});
  }
  Answer operator()(const hc::req::PackageInstallFromAllowlist& r) {
    auto held = records();
    // An installed package is no more than an empty entry under its name; PackageRemove takes the
    // same entry away.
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
  // A home and everything in it: its content with the rights of its owner, then the home itself.
  hv::Result<void, std::string> remove_home(const fs::path& h) {
    auto parent = open_dir(h.parent_path());
    if (!parent) return std::unexpected(parent.error());
    const std::string name = h.filename().string();
    // Declared outside the if so that the home's turn is still held when the directory itself is
    // removed below, after fd has been closed.
    Turns::Held turn;
    // O_NOFOLLOW keeps a home that is a symbolic link from being emptied through the link. When
    // the open fails for any reason, the content step is skipped and the removal below decides the
    // result.
    if (Fd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd.get() >= 0) {
      turn = whole_home(fd);
      if (turn.given_up()) return std::unexpected(std::string(turn_given_up_text));
      // The owner is read from the opened directory, not looked up by path, so it belongs to the
      // very directory being emptied. These rights end with the block; the last removal, in the
      // parent directory, needs the helper's own.
      home::AsAccount as(home::owner_of(fd.get()));
      if (auto names = home::names_in(fd.get())) {
        // An entry that can't be removed doesn't stop the others.
        for (const auto& n : *names) (void)home::remove_at(fd.get(), n, true);
      }
    }
    // A home that is already gone counts as removed.
    if (auto done = home::remove_at(parent->get(), name, false); !done && done.error().code != hc::refusal::no_such_entry)
      return std::unexpected(done.error().message);
    return {};
  }
  Answer operator()(const hc::req::SetCronJobs& r) {
    auto held = records();
    std::string text;
    for (const auto& e : r.entries) {
      // A newline inside a schedule or command would start a second cron line. The refusal comes
      // before the write, so the account's former jobs stay in place.
      if (e.schedule.find('\n') != std::string::npos || e.command.find('\n') != std::string::npos) {
        return bad_params("cron entries must be single lines");
      }
      text += e.schedule + " " + e.command + "\n";
    }
    DH_TRY(write_text(sb.dir() / "cron" / std::to_string(r.uid), text, 0600));
    return ok(hc::resp::CronJobsSet{});
  }
  // Safe to repeat: an existing directory is no error, and skip_existing leaves files already in
  // the jail as they are. Symbolic links in the skeleton are copied as links, not as what they
  // point to.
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
    // With hv-a and hv-b ready, the first block is "Match User hv-a,hv-b" and the second "Match
    // User hv-*,!hv-a,!hv-b". The exceptions are what keep the ready accounts out of the refusing
    // block, whose pattern would otherwise match them too.
    std::string text = "# development helper\n";
    std::string exceptions;
    // With no account ready the first block is left out, as Match User needs a name, and the
    // second refuses all hv-* users.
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
  // The mount is only a marker file in the jail's directory; JailNodeUnmount removes it, and
  // succeeds as well when it isn't there.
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
  // Counted and answered; the machine is never rebooted.
  Answer operator()(const hc::req::SystemReboot&) {
    auto held = records();
    ++st.reboots;
    return ok(hc::resp::SystemRebooting{});
  }
};

}  // namespace

// Wraps the call in a Host and lets dispatch run the operator that fits the request. A new kind of
// request for this part needs its own operator in Host.
Answer verbs::host(Call call, const hc::Request& request) { return dispatch(Host{call}, request); }

}  // namespace dev_helper
