/*
 * Gives the mail job kinds a Mailcow client for a host, along with the checks, lookups and error
 * texts they share. client_for_account reads the host's settings and their version, and one_build
 * then returns the cached client or lets one task build it while others wait. build_client does
 * the building: it reads the API token through the host's helper and the extra CA file from the
 * local disk, then puts the client into the cache under its version. The cache,
 * state.mailcow_clients, is shared by the tasks and may be absent, in which case each call builds
 * its own client. After a change of a host's mail settings, settings_changed must run so that
 * later lookups ask for a newer version.
 */
#include "daemon/jobs/kinds/mail_common.hpp"

#include "daemon/audit.hpp"
#include "daemon/times.hpp"
#include "common/text.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/platform.hpp"
#include "helper_client/client.hpp"
#include "helper_client/detail/deadline.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace halvenord::jobs::kinds::mail_common {

namespace {


// Matches on the mailbox and the account together, so a mailbox of another account is not found.
constexpr std::string_view mailbox_sql = "SELECT m.local_part, d.domain FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id WHERE m.id = $1 AND m.account_id = $2";
// The LEFT JOIN keeps an account without a host in the result, with NULL columns. A missing row
// thus means only that the account does not exist, and client_for_account can tell the two apart.
constexpr std::string_view host_sql =
    "SELECT ha.host_id, h.mailcow_api_url, h.mailcow_ca_path, h.mailcow_settings_version FROM hosting_accounts ha "
    "LEFT JOIN hosts h ON h.id = ha.host_id WHERE ha.id = $1";
// Counted up inside the statement, not read and written back, so two changes at once both count.
constexpr std::string_view bump_version_sql =
    "UPDATE hosts SET mailcow_settings_version = mailcow_settings_version + 1 WHERE id = $1";

// The host columns as select_host found them; without a host, the optionals are empty and the
// version is 0.
struct HostRow {
  std::optional<Uuid> host_id;
  std::optional<std::string> url;
  std::optional<std::string> ca_path;
  std::int64_t version = 0;
};

// The account's host and its mail URL; the connection is given back before the caller goes on.
asio::awaitable<hv::Result<std::optional<HostRow>, JobError>> select_host(AppState state, Uuid account_id) {
  const auto failed = [](const auto& e) { return db("select host: {}", e); };
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_opt(host_sql, account_id);
  if (!row) co_return failed(row.error());
  // No row is a success with an empty optional; the caller turns it into its own error.
  if (!*row) co_return std::optional<HostRow>{};
  HostRow out;
  auto host = (*row)->get<std::optional<Uuid>>(0);
  auto url = (*row)->get<std::optional<std::string>>(1);
  auto ca = (*row)->get<std::optional<std::string>>(2);
  // Read as optional because the join gives NULL for an account without a host; value_or then
  // makes it 0.
  auto version = (*row)->get<std::optional<std::int64_t>>(3);
  if (!host) co_return failed(host.error());
  if (!url) co_return failed(url.error());
  if (!ca) co_return failed(ca.error());
  if (!version) co_return failed(version.error());
  out.host_id = *host;
  out.url = std::move(*url);
  out.ca_path = std::move(*ca);
  out.version = version->value_or(0);
  co_return std::optional<HostRow>(std::move(out));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 stands for a failed open and is not closed. The struct must not be copied: both copies
  // would close the same number.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Reads at most max_ca_bytes of a regular file. The error is a bare reason without the path, for
// the caller to put into its own message.
hv::Result<std::string, std::string> read_ca_file(const std::string& path) {
  // Non-blocking: a FIFO or a device must not hold the reading thread.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(fmt::format("cannot open: {}", std::strerror(errno)));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(fmt::format("cannot stat: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (st.st_size > static_cast<off_t>(max_ca_bytes))
    return std::unexpected(fmt::format("larger than {} bytes", max_ca_bytes));
  std::string text;
  // One byte more than allowed, to tell a full file from one that is too large: a file of exactly
  // max_ca_bytes leaves the last place unused and passes, one byte more fills it and is refused.
  text.resize(max_ca_bytes + 1);
  std::size_t used = 0;
  while (used < text.size()) {
    const auto n = ::read(file.fd, text.data() + used, text.size() - used);
    // A signal interrupted the call before it read anything; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("read error: {}", std::strerror(errno)));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // The file may have grown since it was looked at.
  if (used > max_ca_bytes) return std::unexpected(fmt::format("larger than {} bytes", max_ca_bytes));
  text.resize(used);
  return text;
}

// Walks the PEM blocks one by one. Each must be a certificate that parses, and there must be at
// least one; a certificate followed by a PRIVATE KEY block is refused with the name of that block.
hv::Result<void, std::string> check_ca_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::size_t certificates = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const std::string block = name ? name : "";
    // d2i_X509 moves the pointer it is given, so it gets a copy; `data` must keep the start of the
    // buffer for OPENSSL_free.
    const unsigned char* p = data;
    X509* cert = block == "CERTIFICATE" ? d2i_X509(nullptr, &p, length) : nullptr;
    // Freed before the result is judged, so both the error path and the next round leave nothing
    // behind; `block` is already a copy of the name.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) {
      ERR_clear_error();
      return std::unexpected(block == "CERTIFICATE" ? std::string("holds a certificate that does not parse")
                                                    : fmt::format("holds a {} block, not a certificate", block));
    }
    X509_free(cert);
    ++certificates;
  }
  // Reaching the end of the input leaves an error in OpenSSL's queue of this thread. It is cleared
  // so that a later OpenSSL call is not blamed for it.
  ERR_clear_error();
  if (certificates == 0) return std::unexpected(std::string("holds no PEM certificate"));
  return {};
}

// Returns why the file cannot serve as a CA file, or nullopt when it can. A relative path is
// refused first, as its meaning would depend on the daemon's working directory. The file calls
// block, so they go through run_blocking.
asio::awaitable<std::optional<std::string>> ca_path_error(std::string path) {
  if (!path.starts_with('/')) co_return std::string("must be an absolute path");
  co_return co_await run_blocking([path = std::move(path)]() -> std::optional<std::string> {
    auto pem = read_ca_file(path);
    if (!pem) return pem.error();
    if (auto checked = check_ca_pem(*pem); !checked) return checked.error();
    return std::nullopt;
  });
}

asio::awaitable<hv::Result<std::string, JobError>> read_api_token(std::shared_ptr<hc::HelperClient> helper) {
  if (!helper) co_return std::unexpected(JobError::internal("no helper"));
  hc::Request request = hc::req::FsReadConfigFile{std::string(token_path)};
  // Reading a file changes nothing on the host, so a lost reply may be answered by asking again:
  // the job is deferred, not failed.
  auto reply = co_await call(std::move(helper), std::move(request), hc::ResponseKind::ConfigFileRead,
                             "FsReadConfigFile returned unexpected response: {}", Repeat::safe);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // call has already checked the kind of the reply, so get_if finds its alternative here.
  const auto& bytes = reply->get_if<hc::resp::ConfigFileRead>()->contents.expose();
  std::string text(bytes.begin(), bytes.end());
  if (!hv::text::is_valid_utf8(text))
    co_return std::unexpected(JobError::internal("mailcow_api.token contains non-utf8 bytes"));
  // Cuts the whitespace around the token, such as the file's final newline.
  co_return std::string(hv::text::trim(text));
}

// nullptr means either that there is no cache or that it has no client for this version; callers
// build in both cases.
MailClient cached_client(const AppState& state, const Uuid& host_id, std::int64_t version) {
  return state.mailcow_clients ? state.mailcow_clients->find(host_id, version) : nullptr;
}

asio::awaitable<hv::Result<MailClient, JobError>> build_client(AppState state, Uuid host_id, std::string url,
                                                               std::optional<std::string> ca_path,
                                                               std::shared_ptr<hc::HelperClient> helper,
                                                               std::int64_t version) {
  // Puts a CA file problem into the form of a client error, so its text starts like that of a
  // failed create below.
  const auto failed = [](const std::string& why) {
    const auto error = mailcow::MailcowError::network("build client: " + why);
    return std::unexpected(JobError::internal(fmt::format("build mailcow client: {}", error.to_string())));
  };
  auto token = co_await read_api_token(std::move(helper));
  // Counted before the result is checked, so failed reads are included.
  if (state.mailcow_clients) state.mailcow_clients->count_token_read();
  if (!token) co_return std::unexpected(std::move(token).error());
  mailcow::ClientOptions options;
  // An empty path counts as none: the client then gets no extra CA.
  if (ca_path && !ca_path->empty()) {
    auto pem = co_await run_blocking([path = *ca_path] { return read_ca_file(path); });
    if (!pem) co_return failed(fmt::format("read mailcow_ca_path {}: {}", *ca_path, pem.error()));
    options.extra_ca_pem = std::move(*pem);
  }
  auto client = mailcow::MailcowClient::create(std::move(url), std::move(*token), std::move(options));
  if (!client)
    co_return std::unexpected(JobError::internal(fmt::format("build mailcow client: {}", client.error().to_string())));
  if (state.mailcow_clients) {
    state.mailcow_clients->count_build();
    // A client of settings older than the cached one's serves this caller only.
    state.mailcow_clients->insert(host_id, *client, version);
  }
  co_return std::move(*client);
}

namespace {

// The cached client of `host_id`, or the one `build` makes. Tasks that miss at once wait for
// one build; after a failed one, each tries on its own. Neither the build nor the wait for
// another's lasts beyond the build's deadline.
template <class Build>
asio::awaitable<hv::Result<MailClient, JobError>> one_build(AppState state, Uuid host_id, std::int64_t version,
                                                            Build build) {
  if (auto cached = cached_client(state, host_id, version)) co_return cached;
  // Without a cache there is nothing to share with other tasks, so no turn is taken.
  if (!state.mailcow_clients) co_return co_await build();
  const auto timed_out = [&] {
    return std::unexpected(JobError::internal(fmt::format("build mailcow client: not done within {} ms",
                                                          state.mailcow_clients->build_deadline.count())));
  };
  // Either makes this task the builder or hands it the flight of the build under way.
  auto turn = state.mailcow_clients->begin_build(host_id, co_await asio::this_coro::executor);
  if (!turn.builder) {
    if (!co_await MailcowClients::wait_build(std::move(turn.flight))) co_return timed_out();
    // The finished build may have failed or been for another version, so the cache is asked again
    // with this task's own version; on a miss, the task builds for itself.
    if (auto cached = cached_client(state, host_id, version)) co_return cached;
    co_return co_await build();
  }
  // Ends the flight on every way out: success, error, timeout or an exception. Without it, waiting
  // tasks would sit until their deadline and later ones would join a build that is over.
  struct EndBuild {
    MailcowClients& clients;
    Uuid host_id;
    std::shared_ptr<MailcowClients::Flight> flight;
    ~EndBuild() { clients.end_build(host_id, flight); }
  } end{*state.mailcow_clients, host_id, turn.flight};
  auto built = co_await hc::detail::with_deadline(build(), turn.deadline);
  // The outer layer is empty when the deadline passed; the inner one is the build's own result,
  // which may still be an error.
  if (!built) co_return timed_out();
  co_return std::move(*built);
}

}  // namespace

asio::awaitable<hv::Result<MailClient, JobError>> client_for_host(AppState state, Uuid host_id, std::string url,
                                                                  std::optional<std::string> ca_path,
                                                                  std::shared_ptr<hc::HelperClient> helper,
                                                                  std::int64_t version) {
  // The lambda refers to this coroutine's parameters, which live in its frame until one_build has
  // finished.
  co_return co_await one_build(state, host_id, version,
                               [&]() { return build_client(state, host_id, url, ca_path, helper, version); });
}

asio::awaitable<hv::Result<MailClient, JobError>> client_for_account(AppState state, Uuid account_id) {
  auto row = co_await select_host(state, account_id);
  if (!row) co_return std::unexpected(std::move(row).error());
  if (!*row) co_return std::unexpected(JobError::validation("account_id", "no hosting_account row"));
  auto& host = **row;
  // An account without a host row is refused here as well, since clients are cached by host id.
  if (!host.url || !host.host_id)
    co_return std::unexpected(JobError::validation("host.mailcow_api_url", "host has no Mailcow URL"));
  const Uuid host_id = *host.host_id;
  const std::int64_t version = host.version;
  // The helper is looked up only inside the build, so a cache hit does not ask the host router.
  // The lambda is itself a coroutine and uses its captures after suspending; one_build keeps the
  // closure alive as its parameter while it awaits the result.
  co_return co_await one_build(state, host_id, version, [&]() -> asio::awaitable<hv::Result<MailClient, JobError>> {
    auto helper = co_await helper_for_account(state, account_id);
    if (!helper) co_return std::unexpected(std::move(helper).error());
    co_return co_await build_client(state, host_id, *host.url, host.ca_path, std::move(*helper), version);
  });
}

// For callers that can go on without a client: whatever the error was, it is dropped and nullptr
// returned.
asio::awaitable<MailClient> client_for_account_opt(AppState state, Uuid account_id) {
  auto client = co_await client_for_account(std::move(state), account_id);
  co_return client ? std::move(*client) : nullptr;
}

// Drops the client from this process's cache only; unlike settings_changed, it leaves the version
// in the database alone.
void evict_host(const AppState& state, const Uuid& host_id) {
  if (state.mailcow_clients) state.mailcow_clients->evict(host_id);
}

// Evicts first, so the cached client is gone even when the database cannot be reached. The bump
// then reaches other daemons too: if the version goes from 4 to 5, their next client_for_account
// reads 5 and asks its cache for that.
asio::awaitable<hv::Result<void, JobError>> settings_changed(AppState state, Uuid host_id) {
  if (state.mailcow_clients) state.mailcow_clients->evict(host_id);
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("bump mail settings version: {}", conn.error());
  auto bumped = co_await conn->execute(bump_version_sql, host_id);
  if (!bumped) co_return db("bump mail settings version: {}", bumped.error());
  co_return hv::Result<void, JobError>{};
}

// `held` is the count before the new filter is added: one below the maximum still leaves room for
// one, the maximum itself is refused.
std::optional<std::string> filter_limit_error(std::size_t held) {
  if (held < max_filters_per_mailbox) return std::nullopt;
  return fmt::format("filter limit reached ({} of {})", held, max_filters_per_mailbox);
}

std::optional<std::string> announced_at(hv::TimePoint t) {
  return times::rfc3339(t);
}

Uuid new_row_id() {
  // One generator per thread, because Boost's random_generator must not be used by several threads
  // at once.
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// `context` is a run-time format with one {} for the error's text; the compiler does not check it.
JobError mail_error(std::string_view context, const mailcow::MailcowError& error) {
  return JobError::helper(fmt::format(fmt::runtime(context), error.to_string()));
}

asio::awaitable<hv::Result<std::string, JobError>> mailbox_address(AppState state, Uuid mailbox_id, Uuid account_id) {
  const auto failed = [](const auto& e) { return db("select mailbox: {}", e); };
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_opt(mailbox_sql, mailbox_id, account_id);
  if (!row) co_return failed(row.error());
  // The same error covers a mailbox that does not exist and one that belongs to another account.
  if (!*row)
    co_return std::unexpected(JobError::validation("mailbox_id", fmt::format("no mailbox row for {}", ids::to_string(mailbox_id))));
  auto local = (*row)->get<std::string>(0);
  auto domain = (*row)->get<std::string>(1);
  if (!local) co_return failed(local.error());
  if (!domain) co_return failed(domain.error());
  co_return fmt::format("{}@{}", *local, *domain);
}

// A failed append is returned as a Db error, not logged, so the calling job decides whether it
// matters.
asio::awaitable<hv::Result<void, JobError>> audit_append(AppState state, std::string action, std::string target_kind,
                                                         std::string target_id, boost::json::value details) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto done = co_await audit::record(*state.db, state.clock, std::nullopt, std::move(action), std::move(target_kind),
                                     std::move(target_id), std::move(details));
  if (!done) co_return std::unexpected(JobError::db(fmt::format("audit append: {}", done.error().to_string())));
  co_return hv::Result<void, JobError>{};
}

}  // namespace halvenord::jobs::kinds::mail_common
