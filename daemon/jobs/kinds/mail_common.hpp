#pragma once
// What the mail job kinds and the mail routes share: the mail-service client of an account's
// host, served from the per-host cache (AppState::mailcow_clients) and built on a miss from the
// host's mail URL, its CA (mailcow_ca_path, read on the panel's host) and the API token that
// the host's helper reads from /etc/halvenore/mailcow_api.token; and the texts of mail errors.
//
//   auto client = HV_CO_TRY(co_await mail_common::client_for_account(state, account_id));
//   auto added = co_await client->add_mailbox(...);
//   if (!added) co_return std::unexpected(mail_common::mail_error("mailcow add_mailbox: {}", added.error()));
//
// The lookup takes one pooled connection for its one statement and gives it back before it
// asks the host router or the helper. Tasks that miss the same host at once wait for one
// build of its client.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace helper_client {
class HelperClient;
}
namespace mailcow {
class MailcowClient;
struct MailcowError;
}  // namespace mailcow

namespace halvenord::jobs::kinds::mail_common {

using MailClient = std::shared_ptr<const mailcow::MailcowClient>;

// Where each host keeps its mail API token.
inline constexpr std::string_view token_path = "/etc/halvenore/mailcow_api.token";

// The client of the account's host. Failures: Db "select host: {}"; Validation "account_id"
// "no hosting_account row"; Validation "host.mailcow_api_url" "host has no Mailcow URL" (no
// host, or a host without a mail URL); on a cache miss Internal "host router: {}", the errors
// of read_api_token, and Internal "build mailcow client: {}".
boost::asio::awaitable<hv::Result<MailClient, JobError>> client_for_account(AppState state, Uuid account_id);

// The same for the routes: no client (nullptr) wherever client_for_account fails.
boost::asio::awaitable<MailClient> client_for_account_opt(AppState state, Uuid account_id);

// The host's token, surrounding white space removed. Failures: Helper with the helper's text;
// Helper "FsReadConfigFile returned unexpected response: {}"; Internal "mailcow_api.token
// contains non-utf8 bytes".
boost::asio::awaitable<hv::Result<std::string, JobError>> read_api_token(
    std::shared_ptr<helper_client::HelperClient> helper);

// The cached client of `host_id` when built from the settings of `version` or later, or nullptr.
MailClient cached_client(const AppState& state, const Uuid& host_id, std::int64_t version);

// The longest CA file a host's mail settings may name.
inline constexpr std::size_t max_ca_bytes = 1024 * 1024;

// The text of the CA file at `path`: opened without blocking (a FIFO or a device never holds
// the caller), refused unless a regular file of at most max_ca_bytes. Blocking: run it off the
// I/O threads. Failures: "cannot open: {}", "cannot stat: {}", "not a regular file", "larger
// than 1048576 bytes", "read error: {}".
hv::Result<std::string, std::string> read_ca_file(const std::string& path);

// Whether `pem` is one or more PEM certificates and nothing else. Failures: "holds no PEM
// certificate", "holds a {} block, not a certificate", "holds a certificate that does not
// parse".
hv::Result<void, std::string> check_ca_pem(std::string_view pem);

// What is wrong with `path` as a host's CA file, if anything: not absolute ("must be an
// absolute path"), or read_ca_file's or check_ca_pem's refusal. Reads the file off the I/O
// threads.
boost::asio::awaitable<std::optional<std::string>> ca_path_error(std::string path);

// A new client for `host_id`, built from `url`, the CA file `ca_path` (when set; see
// read_ca_file) and the token read through `helper`, all of the settings of `version` (the
// host row's mailcow_settings_version, read with `url` and `ca_path`), and cached with that
// version unless a client of later settings is. Failures: those of read_api_token, Internal
// "build mailcow client: {}". Used on a miss by client_for_account and client_for_host.
boost::asio::awaitable<hv::Result<MailClient, JobError>> build_client(
    AppState state, Uuid host_id, std::string url, std::optional<std::string> ca_path,
    std::shared_ptr<helper_client::HelperClient> helper, std::int64_t version);

// The cached client of `host_id` of the settings of `version` or later, or one built as
// build_client builds it. Tasks that miss at
// once wait for one build instead of each reading the token; the build and every wait for it
// end by the build's deadline (MailcowClients::build_deadline), after which they fail with
// Internal "build mailcow client: not done within {} ms". Failures: those of build_client.
boost::asio::awaitable<hv::Result<MailClient, JobError>> client_for_host(
    AppState state, Uuid host_id, std::string url, std::optional<std::string> ca_path,
    std::shared_ptr<helper_client::HelperClient> helper, std::int64_t version);

// Forgets the cached client of a host: the next use builds anew.
void evict_host(const AppState& state, const Uuid& host_id);

// The host's mail settings changed, or may have (the helper was asked to store a new token): the
// row's mailcow_settings_version moves on, so that every daemon builds the host's client again
// at its next use; this daemon's cached client goes at once. Db "bump mail settings version: {}".
boost::asio::awaitable<hv::Result<void, JobError>> settings_changed(AppState state, Uuid host_id);

// The most filters one mailbox may hold: a listing of the host's filters (every mailbox's at
// once) stays within reach, and one tenant cannot grow it without bound.
inline constexpr std::size_t max_filters_per_mailbox = 50;

// "filter limit reached ({n} of 50)" when a mailbox holding `held` filters can take no more.
std::optional<std::string> filter_limit_error(std::size_t held);

// The time of an announcement: RFC 3339 in UTC, the fraction of the second only when it is not
// zero, without trailing zeros; nullopt for a year outside 0 to 9999.
std::optional<std::string> announced_at(hv::TimePoint t);

// A new random (version 4) row id.
Uuid new_row_id();

// Helper `context` ("mailcow add_domain: {}") filled with the mail error's text.
JobError mail_error(std::string_view context, const mailcow::MailcowError& error);

// The address "local_part@domain" the mail service knows the account's mailbox by. Failures:
// Db "select mailbox: {}"; Validation "mailbox_id" "no mailbox row for {id}" (no such mailbox,
// or one of another account).
boost::asio::awaitable<hv::Result<std::string, JobError>> mailbox_address(AppState state, Uuid mailbox_id,
                                                                          Uuid account_id);

// Appends a job's own audit row (no actor). Failure: Db "audit append: {}".
boost::asio::awaitable<hv::Result<void, JobError>> audit_append(AppState state, std::string action,
                                                                std::string target_kind, std::string target_id,
                                                                boost::json::value details);

}  // namespace halvenord::jobs::kinds::mail_common
