// The applications (DevHelperOptions::run_apps): a site's program started through the runner as
// its unit says, as its account, its port vouched for and its output capped; each verb holds the
// application's turn.
#include "dev_helper/call.hpp"
#include "dev_helper/apps.hpp"

#include <sys/wait.h>

namespace dev_helper {

namespace {

struct Applications : Call {
  // The applications: each verb of a site's application takes its turn (the site's), and the
  // map of running ones is read and changed under records_mu only.
  Answer operator()(const hc::req::WriteAppUnit& r) {
    if (!plain_name(r.site_id)) return bad_params("invalid site id");
    auto turn = DH_TURN(st.turns.take(Turns::application(r.site_id)));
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
    auto turn = DH_TURN(st.turns.take(Turns::application(r.site_id)));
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
    auto turn = DH_TURN(st.turns.take(Turns::application(r.site_id)));
    if (auto scripted = scripted_app(r.site_id)) return ok(*scripted);
    if (st.options.run_apps) {
      auto app = app_process(r.site_id);
      if (app && app->process->running()) {
        if (app->port == 0 || apps::listening(app->port, app->uid, app->process->pid()))
          return ok(hc::resp::AppStatusReport{true, "running", 0});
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
    auto turn = DH_TURN(st.turns.take(Turns::application(r.site_id)));
    stop_app(r.site_id);
    {
      auto held = records();
      st.app_processes.erase(r.site_id);
      st.apps.erase(r.site_id);
    }
    return remove_own({"systemd", "app-" + r.site_id + ".service.d"}, hc::resp::AppUnitDeleted{});
  }
  // Ends the site's application and everything it started (it leads a PID namespace); how it
  // ended is kept. Its log takes what its processes wrote, and the stop ends there, whatever
  // other processes of the account still hold its output.
  void stop_app(const std::string& site_id) {
    if (auto app = app_process(site_id)) {
      if (app->carrier) app->carrier->end();
      app->process->end();
      app->log_pump.request_stop();
      if (app->log_pump.joinable()) app->log_pump.join();
    }
  }
  // The network namespace of the account's applications (as root), made at its first start.
  hv::Result<int, std::string> app_network(std::uint32_t uid) {
    auto held = records();
    auto it = st.app_networks.find(uid);
    if (it == st.app_networks.end()) {
      auto made = apps::new_network();
      if (!made) return std::unexpected(made.error());
      it = st.app_networks.emplace(uid, std::move(*made)).first;
    }
    return it->second.get();
  }
  // Starts the program of the site's unit as its account (dev_helper/apps.hpp), in the account's
  // network, and what carries the site's socket to its port; one already running stays as it is.
  // Without a network of the account's, a port another user's process listens on is refused:
  // the site's visitors would reach that process.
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
    }
    int network = -1;
    if (::geteuid() == 0) {
      auto net = app_network(uid);
      if (!net) return std::unexpected(net.error());
      network = *net;
    } else if (port != 0 && apps::taken_by_another(port, uid)) {
      return std::unexpected("port " + unit->port + " is taken by another user's process");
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
                                    .as = *as,
                                    .net_ns = network});
    if (!started) return std::unexpected(started.error());
    write_end = Fd();
    auto app = std::make_shared<AppProcess>();
    app->process = std::move(*started);
    if (port != 0) {
      // The site's socket, handed to systemd-socket-proxyd as the socket it is activated with.
      const auto web_group = st.options.web ? st.options.web->group : std::nullopt;
      auto listening = apps::listen_at(apps::app_socket(sb, site_id), web_group);
      if (!listening) return std::unexpected(listening.error());
      auto carrier = st.runner.start(
          {.path = "/bin/sh",
           .argv = {"sh", "-c",
                    "exec 3<&0 0</dev/null; LISTEN_FDS=1 LISTEN_PID=$$; export LISTEN_FDS LISTEN_PID; "
                    "exec /lib/systemd/systemd-socket-proxyd \"127.0.0.1:$1\"",
                    "sh", std::to_string(port)},
           .env = {"PATH=/usr/bin:/bin"},
           .stdin_fd = listening->get(),
           .as = *as,
           .net_ns = network});
      if (!carrier) return std::unexpected("the application's socket: " + carrier.error());
      app->carrier = std::move(*carrier);
    }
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
    auto turn = DH_TURN(st.turns.take(Turns::application(r.site_id)));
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
};

}  // namespace

Answer verbs::applications(Call call, const hc::Request& request) { return dispatch(Applications{call}, request); }

}  // namespace dev_helper
