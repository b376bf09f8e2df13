#pragma once
// MailcowClient: the daemon's client of one host's mail service (mailcow), reached over its
// HTTP API under "{base_url}/api/v1/" with the host's token in the header X-API-Key.
//
// Every operation makes one request (add_alias and add_filter make a second one, a listing
// that finds the id of what they created, only after the first succeeded) and nothing is
// retried. Replies are classified, in this order:
//   no answer head in time                  Timeout                 "timeout"
//   transport failure                       Network "{op}: {text}"  "network: {}"
//   status 401 (the body is not looked at)  Auth                    "auth"
//   the body cannot be read (time-out too)  Network "read body: {}" "network: {}"
//   a status outside 2xx                    Api {status, body}      "api status {}: {}"
//   a 2xx body of another shape             SchemaDrift             "schema drift: {}"
//                                           ("{op} response: {reader's text}", or "response: {}")
//   a status reply without "type" "success" Api {200, body}
// Redirects are followed, at most 10 in a row, and only to the same scheme, host and port
// (the key travels with every request): a redirect elsewhere fails with Network
// "mailcow: unexpected status {}".
//
// TLS verifies the service's certificate and name against the system's trusted roots and,
// when the host names one, the CA of its mail service (ClientOptions::extra_ca_pem). A plain
// http:// URL is used as it is.
//
//   auto client = HV_TRY(mailcow::MailcowClient::create("https://mail.example/", token));
//   auto added = co_await client->add_domain("example.org");
//   if (!added) ... added.error().to_string() ...
#include "common/json.hpp"
#include "common/result.hpp"
#include "http/method.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class Client;
}  // namespace http

namespace mailcow {

// The goto of a catch-all that discards mail: the catch-all routes store it, add_alias sends
// it as an empty goto with goto_null 1. It can never be a deliverable address (no "." after
// its "@").
inline constexpr std::string_view CATCHALL_DISCARD_ADDRESS = "discard@halvenore-catchall-discard";

// The most of a service's answer body an error repeats.
inline constexpr std::size_t max_echoed_body = 512;

struct MailcowError {
  enum class Kind {
    Network,      // "network: {text}"
    Api,          // "api status {status}: {text}" (text: the answer's body, at most max_echoed_body
                  // bytes of it, cut at a character and followed by "..." when longer)
    SchemaDrift,  // "schema drift: {text}"
    Timeout,      // "timeout"
    Auth,         // "auth"
  };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Api
  std::string text;
  // A refusal (Api 200): the first text of its "msg" ("object_exists"), else empty.
  std::string code;

  static MailcowError network(std::string text) { return {Kind::Network, 0, std::move(text), {}}; }
  static MailcowError api(std::uint16_t status, std::string body);
  static MailcowError schema_drift(std::string text) { return {Kind::SchemaDrift, 0, std::move(text), {}}; }
  static MailcowError timeout() { return {Kind::Timeout, 0, {}, {}}; }
  static MailcowError auth() { return {Kind::Auth, 0, {}, {}}; }

  // A refusal saying that what was to be added is there already (its word ends in "_exists",
  // as "object_exists"), or that what was to be removed is not (its word ends in
  // "_not_found"). A repeated request of a job that was interrupted meets these; only a caller
  // whose journal shows it sent that request before may take them for its own work done.
  bool already_exists() const;
  bool not_found() const;

  std::string to_string() const;
  friend bool operator==(const MailcowError&, const MailcowError&) = default;
};

template <class T>
using MailcowResult = hv::Result<T, MailcowError>;

// One item of the service's status reply: "type" is "success" on success; "msg" is any list
// (empty when absent). Other members are ignored.
struct MailcowGenericResponse {
  std::string type;
  std::vector<boost::json::value> msg;
};
BOOST_DESCRIBE_STRUCT(MailcowGenericResponse, (), (type, msg))

// One mail filter of get/filters/all.
struct FilterRow {
  std::int64_t id = 0;
  std::string username;  // the mailbox address
  std::int32_t active = 0;
  std::string filter_type;
  std::string script_desc;
  std::string script_data;
  friend bool operator==(const FilterRow&, const FilterRow&) = default;
};
BOOST_DESCRIBE_STRUCT(FilterRow, (), (id, username, active, filter_type, script_desc, script_data))

// One entry of a domain's allow or block list.
struct PolicyRow {
  std::int64_t prefid = 0;
  std::string object;
  std::string value;
  friend bool operator==(const PolicyRow&, const PolicyRow&) = default;
};
BOOST_DESCRIBE_STRUCT(PolicyRow, (), (prefid, object, value))

// One alias of get/alias/all/{domain}.
struct AliasRow {
  std::int64_t id = 0;
  std::string address;
  std::string goto_;  // JSON "goto"
  std::optional<std::string> domain;
  std::optional<std::int32_t> active;
  friend bool operator==(const AliasRow&, const AliasRow&) = default;
};
BOOST_DESCRIBE_STRUCT(AliasRow, (), (id, address, goto_, domain, active))

// A mailbox's spam thresholds, "low,high". get_spam_score reads it from {"score": "..."}, from
// ["..."] or from a list holding the one object.
struct SpamScoreRow {
  std::string score;
  friend bool operator==(const SpamScoreRow&, const SpamScoreRow&) = default;
};
BOOST_DESCRIBE_STRUCT(SpamScoreRow, (), (score))

// A domain's DKIM key; absent members read as empty.
struct DkimRecord {
  std::string pubkey;
  std::string dkim_selector;
  std::string dkim_txt;
  friend bool operator==(const DkimRecord&, const DkimRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(DkimRecord, (), (pubkey, dkim_selector, dkim_txt))

// One line of a service log; absent members read as empty.
struct LogEntry {
  std::string time;
  std::string program;
  std::string priority;
  std::string message;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (time, program, priority, message))

// The largest filter row the listing takes (a script is at most a few KiB).
inline constexpr std::size_t max_filter_row_bytes = 1024 * 1024;

// Which list of a domain's spam policy.
enum class PolicyList { Allow, Block };

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // From the start of the connection until the whole answer is read.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(10)};
  // PEM of the CA of the host's mail service, trusted besides the system's roots.
  std::optional<std::string> extra_ca_pem;
  // The longest answer body read whole; the filter listing, read a row at a time, has none.
  std::uint64_t max_reply_bytes = 64 * 1024 * 1024;
};

// The spam score text: low and high in their shortest decimal forms, without exponent and
// without a trailing ".0", joined by a comma ("5,12.5").
std::string spam_score_text(float low, float high);

class MailcowClient {
 public:
  // Every trailing "/" of `base_url` is dropped; the key is kept as it is. Nothing is sent.
  // Fails with Network "build client: {}" when the HTTP client cannot be built (a CA that
  // does not load).
  static MailcowResult<std::shared_ptr<const MailcowClient>> create(std::string base_url, std::string api_key,
                                                                    ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& api_key() const { return api_key_; }

  // Domains.
  boost::asio::awaitable<MailcowResult<void>> add_domain(std::string domain) const;
  boost::asio::awaitable<MailcowResult<void>> edit_domain(std::string domain, std::uint32_t default_quota_mb,
                                                          std::uint32_t max_mailboxes, bool active) const;
  boost::asio::awaitable<MailcowResult<DkimRecord>> get_domain_dkim(std::string domain) const;

  // Mailboxes. The hash is sent as "{BLF-CRYPT}" + hash; the plain password never is.
  boost::asio::awaitable<MailcowResult<void>> add_mailbox(std::string local_part, std::string domain,
                                                          std::string display_name, std::uint32_t quota_mb,
                                                          std::string bcrypt_hash) const;
  boost::asio::awaitable<MailcowResult<void>> delete_mailbox(std::string local_part, std::string domain) const;

  // Aliases. add_alias answers the id of the first listed alias of `domain` whose address is
  // `address`.
  boost::asio::awaitable<MailcowResult<std::int64_t>> add_alias(std::string address, std::string goto_, bool active,
                                                                std::string domain) const;
  boost::asio::awaitable<MailcowResult<std::vector<AliasRow>>> list_aliases(std::string domain) const;
  boost::asio::awaitable<MailcowResult<void>> delete_alias(std::int64_t id) const;

  // Filters. The service lists the filters of every mailbox at once; the listing is read as it
  // arrives, one row at a time. Rows of other mailboxes are passed over as soon as their
  // "username" shows, never kept, whatever their size or shape; the rows of `username` are
  // checked for their shape, and one above max_filter_row_bytes is SchemaDrift "list_filters
  // response: a row larger than 1048576 bytes". filter_ids answers only the ids of the rows of
  // `username`, none of them bounded (what a deletion or a count needs). add_filter answers the
  // highest id among the filters of `username` with the description `description`.
  boost::asio::awaitable<MailcowResult<std::int64_t>> add_filter(std::string username, std::string filter_type,
                                                                 std::string description, std::string script) const;
  boost::asio::awaitable<MailcowResult<std::vector<FilterRow>>> list_filters(std::string username) const;
  boost::asio::awaitable<MailcowResult<std::vector<std::int64_t>>> filter_ids(std::string username) const;
  boost::asio::awaitable<MailcowResult<void>> delete_filter(std::int64_t id) const;

  // Spam policy and score.
  boost::asio::awaitable<MailcowResult<void>> add_domain_policy(std::string domain, std::string sender,
                                                                PolicyList list) const;
  boost::asio::awaitable<MailcowResult<std::vector<PolicyRow>>> list_domain_policy(std::string domain,
                                                                                   PolicyList list) const;
  boost::asio::awaitable<MailcowResult<void>> delete_domain_policy(std::int64_t prefid) const;
  boost::asio::awaitable<MailcowResult<SpamScoreRow>> get_spam_score(std::string address) const;
  boost::asio::awaitable<MailcowResult<void>> edit_spam_score(std::string address, float low, float high) const;

  // Logs.
  boost::asio::awaitable<MailcowResult<std::vector<LogEntry>>> get_logs(std::string kind, std::uint32_t count) const;

 private:
  MailcowClient(std::string base_url, std::string api_key, std::shared_ptr<const http::Client> client);

  // One request (redirects followed): the 2xx answer's body, or nothing when `sink` took it
  // piece by piece (a refusal of the sink is SchemaDrift "{context} response: {its text}").
  boost::asio::awaitable<MailcowResult<std::string>> exchange(
      http::Method method, std::string path, std::optional<std::string> body, std::string_view context,
      std::function<hv::Result<void, std::string>(std::string_view)> sink = {}) const;
  // The filter listing, read for the rows of `username` (list_filters, filter_ids).
  boost::asio::awaitable<MailcowResult<std::vector<FilterRow>>> read_filters(std::string username,
                                                                             bool ids_only) const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<const http::Client> http_client_;
};

}  // namespace mailcow

template <>
struct hv::json::Traits<mailcow::MailcowGenericResponse> {
  static constexpr std::string_view name = "MailcowGenericResponse";
  static constexpr bool defaulted(std::string_view member) { return member == "msg"; }
};
template <>
struct hv::json::Traits<mailcow::FilterRow> {
  static constexpr std::string_view name = "FilterRow";
  static constexpr bool defaulted(std::string_view member) { return member == "active"; }
};
template <>
struct hv::json::Traits<mailcow::PolicyRow> {
  static constexpr std::string_view name = "PolicyRow";
};
template <>
struct hv::json::Traits<mailcow::AliasRow> {
  static constexpr std::string_view name = "AliasRow";
  static constexpr std::string_view rename(std::string_view member) {
    return member == "goto_" ? std::string_view("goto") : member;
  }
};
template <>
struct hv::json::Traits<mailcow::SpamScoreRow> {
  static constexpr std::string_view name = "SpamScoreRow";
};
template <>
struct hv::json::Traits<mailcow::DkimRecord> {
  static constexpr std::string_view name = "DkimRecord";
  static constexpr bool defaulted(std::string_view) { return true; }
};
template <>
struct hv::json::Traits<mailcow::LogEntry> {
  static constexpr std::string_view name = "LogEntry";
  static constexpr bool defaulted(std::string_view) { return true; }
};
