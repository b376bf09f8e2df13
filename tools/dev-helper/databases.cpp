// The databases: MariaDB's statements on the server (or recorded), and the dumps and imports a
// backup and a restore make, each holding its database's turn; a dump or import file in a home is
// opened as its owner, without blocking, the dump made afresh.
#include "dev_helper/call.hpp"
#include "dev_helper/mariadb.hpp"

namespace dev_helper {

namespace {

struct Databases : Call {
  bool runs_command(const hc::req::MariadbDumpDb&) const { return st.options.mariadb_socket.has_value(); }
  bool runs_command(const hc::req::MariadbImportDump&) const { return st.options.mariadb_socket.has_value(); }
  // With a MariaDB server, a MariaDB verb is its statement there.
  std::optional<Answer> on_server(const hc::Request& request, Response reply) {
    if (!st.options.mariadb_socket) return std::nullopt;
    if (auto why = mariadb::refused(request); !why.empty()) return fail(why);
    const std::string sql = mariadb::statement(request);
    if (auto failed = mariadb::run(st.runner, *st.options.mariadb_socket, sql); !failed.empty())
      return Answer{std::nullopt, mariadb::failure_code(failed, operation_failed), std::move(failed), {}};
    return ok(std::move(reply));
  }
  Answer operator()(const hc::req::MariadbCreateDb& r) {
    if (st.options.mariadb_socket) {
      // One call on a database at a time: a creation sent again after the first one's answer
      // was lost finds that one ended, and the database made or not.
      auto turn = DH_TURN(st.turns.take(Turns::database(r.db_name)));
      return *on_server(r, hc::resp::MariadbDbCreated{});
    }
    auto held = records();
    if (!plain_name(r.db_name)) return bad_params("invalid database name: " + r.db_name);
    if (st.databases.contains(r.db_name))
      return Answer{std::nullopt, hc::refusal::entry_exists, "database " + r.db_name + " already exists", {}};
    if (!recorded_grants(r.db_name, false).empty()) return fail("database " + r.db_name + " still carries privileges");
    st.databases.insert(r.db_name);
    DH_TRY(write_text(sb.dir() / "mariadb" / "databases" / r.db_name, "", 0644));
    return ok(hc::resp::MariadbDbCreated{});
  }
  Answer operator()(const hc::req::MariadbDeleteDb& r) {
    if (st.options.mariadb_socket) {
      auto turn = DH_TURN(st.turns.take(Turns::database(r.db_name)));
      return *on_server(r, hc::resp::MariadbDbDeleted{});
    }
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
    if (create && st.db_users.contains(key))
      return Answer{std::nullopt, hc::refusal::entry_exists, "user " + key + " already exists", {}};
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
  Answer operator()(const hc::req::PmaSignonKeyWrite& r) {
    auto held = records();
    return write_own({"secrets", "pma-signon.key"}, hc::to_bytes(r.key_b64.value), 0600, hc::resp::PmaSignonKeyWritten{});
  }
  // The MariaDB backend's dump: mariadb-dump of the database into the file, which its owner
  // (the account) opened.
  Answer run_command(const hc::req::MariadbDumpDb& r) {
    if (!plain_name(r.db_name) || r.db_name.starts_with('-')) return bad_params("invalid database name: " + r.db_name);
    if (auto p = sb.host(r.dest_path); !p) return bad_params(p.error());
    auto turn = DH_TURN(st.turns.take(Turns::database(r.db_name)));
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
    auto turn = DH_TURN(st.turns.take(Turns::database(r.db_name)));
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
};

}  // namespace

Answer verbs::databases(Call call, const hc::Request& request) { return dispatch(Databases{call}, request); }

}  // namespace dev_helper
