// Git and deploys: git_subprocess (Git and the post-deploy hook, run for real by the Git backend
// through the runner, as the account, in the document root, holding its turn) and WordPress's
// files (as the account, beneath its home, holding the document root's turn).
#include "dev_helper/call.hpp"
#include "dev_helper/git.hpp"

namespace dev_helper {

namespace {

// What stands in for each file of a WordPress release; its front page says so when served.
constexpr std::string_view wp_placeholder =
    "<?php // development helper: a placeholder, not WordPress (no release is downloaded)\n";
constexpr std::string_view wp_placeholder_index =
    "<?php echo \"A placeholder of the development helper, not WordPress: no release is downloaded.\\n\";\n";
// A file beside them that names the stand-in: the install job journals it among what the
// extraction added to the document root.
constexpr std::string_view wp_placeholder_notice = "development-placeholder-not-wordpress.txt";

struct Deploys : Call {
  // Whether a verb runs its backend's program (run_command) or is answered as recorded.
  bool runs_command(const hc::req::GitSubprocess&) const { return st.options.git.has_value(); }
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
    auto turn = DH_TURN(turns_in(h.fd, {r.docroot_rel_path}));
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
    auto turn = DH_TURN(turns_in(h.fd, {r.config_rel_path}));
    const auto& b = r.rendered_bytes.value;
    DH_DO(home::write_beneath(h.fd.get(), r.config_rel_path,
                              std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), 0640));
    return ok(hc::resp::WpConfigWritten{});
  }
  Answer operator()(const hc::req::WpRunInstall& r) {
    auto h = DH_TRY(open_home(r.account_home, r.owner_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.docroot_rel_path}));
    if (!home::open_beneath(h.fd.get(), r.docroot_rel_path, O_RDONLY | O_DIRECTORY))
      return fail("no docroot at " + r.docroot_rel_path);
    return ok(hc::resp::WpInstalled{});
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
    // The document root opened as the account; the program then runs as the account (the runner
    // switches its user), the helper's thread its own again.
    auto dir = [&] {
      home::AsAccount acting(who);
      return home::open_beneath(home_fd.get(), rel.string(), O_RDONLY | O_DIRECTORY);
    }();
    if (!dir) return dir.error().code == invalid_params ? refused_by(dir.error())
                                                          : fail("no such directory: " + r.cwd.string() + " (" + dir.error().message + ")");
    // One command at a time in a document root (its repository and work tree), whoever asks:
    // the directory's turn, and the home's shared.
    const auto repository = Turns::directory(dir->get());
    const auto whole_home = Turns::home(home_fd.get());
    if (!repository || !whole_home) return fail(r.cwd.string() + ": " + std::strerror(errno));
    st.turns.note_repository(*repository);
    auto turn = DH_TURN(st.turns.take({{*whole_home, Turns::Mode::Shared}, {*repository, Turns::Mode::Whole}}));
    git::Command c{r.program, r.args, dir->get(), h, st.options.git->global_config, r.timeout_secs, as};
    auto done = git::run(st.runner, c);
    if (!done) return fail(done.error());
    return ok(std::move(*done));
  }
};

}  // namespace

Answer verbs::deploys(Call call, const hc::Request& request) { return dispatch(Deploys{call}, request); }

}  // namespace dev_helper
