#pragma once
// The `provision_account` job: creates a hosting account: its row with a fresh Unix uid, the
// Unix user with its home directory, the package's quota and resource limits on the account's
// host, optionally a first PHP site, then queues the account's SFTP jail. A failed run is undone
// newest first on the host the run used: the first site deleted (waited for, since the account
// row cannot go while the site refers to it), limits and quota zeroed, the user purged, the row
// deleted once the host has confirmed the user gone (else it stays, holding its uid and name,
// for a later run or the account's deletion to finish). A run that finds its user's row left
// in 'provisioning' by an earlier attempt takes it over instead of making a second one.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::provision_account {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
// Both optional fields may be absent or null in the object form; in the array form only the
// trailing `host_id` may be left off (`initial_domain` is written as null for none).
struct Payload {
  Uuid user_id;
  Uuid package_id;
  std::optional<std::string> initial_domain;  // none: no first site
  std::optional<Uuid> host_id;                // none: the local host
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (user_id, package_id, initial_domain, host_id))

// The journal, in the order of the variants. Steps undone through a helper carry the account
// whose host the run used.
//
// The row's entry names the Unix user from the moment the host is asked for it (`os_user`), so
// that a reply lost on the way still leaves a record of a user that may exist: undoing the row
// first has the host delete that user (a deletion of a user that is not there succeeds) and
// keeps the row, with its uid and name, while the host cannot confirm it.
struct AccountRowCreated {
  AccountId account_id;
  std::optional<std::string> os_user;
  friend bool operator==(const AccountRowCreated&, const AccountRowCreated&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountRowCreated, (), (account_id, os_user))
struct UserProvisioned {
  using carries_account = void;
  std::string name;
  std::uint32_t uid = 0;
  std::string home;
  std::optional<AccountId> account_id;
  friend bool operator==(const UserProvisioned&, const UserProvisioned&) = default;
};
BOOST_DESCRIBE_STRUCT(UserProvisioned, (), (name, uid, home, account_id))
struct QuotaSet {
  using carries_account = void;
  std::uint32_t uid = 0;
  std::optional<AccountId> account_id;
  friend bool operator==(const QuotaSet&, const QuotaSet&) = default;
};
BOOST_DESCRIBE_STRUCT(QuotaSet, (), (uid, account_id))
struct ResourceLimitsApplied {
  using carries_account = void;
  std::uint32_t uid = 0;
  std::optional<AccountId> account_id;
  friend bool operator==(const ResourceLimitsApplied&, const ResourceLimitsApplied&) = default;
};
BOOST_DESCRIBE_STRUCT(ResourceLimitsApplied, (), (uid, account_id))
struct InitialSiteProvisioned {
  SiteId site_id;
  friend bool operator==(const InitialSiteProvisioned&, const InitialSiteProvisioned&) = default;
};
BOOST_DESCRIBE_STRUCT(InitialSiteProvisioned, (), (site_id))

using Step = std::variant<AccountRowCreated, UserProvisioned, QuotaSet, ResourceLimitsApplied, InitialSiteProvisioned>;

// The longest OS user name.
inline constexpr std::size_t max_username_bytes = 31;

// Every character (Unicode scalar value) that is not an ASCII letter or digit becomes one '_';
// letters keep their case. Invalid UTF-8 counts one '_' per byte that begins no character.
std::string sanitise_username(std::string_view text);

// The OS user name of an e-mail address: "hv-" and the first 28 characters of the sanitised
// local part (the text before the first '@', or the whole address without one).
std::string os_username(std::string_view email);

// The `n`-th candidate for a name whose earlier candidates are taken: the name itself for 1,
// else the name shortened so that "-{n}" keeps it within 31 bytes, then "-{n}".
std::string numbered_username(std::string_view name, std::uint32_t n);

struct Kind : DescribedSteps {
  static constexpr JobKind kind = JobKind::provision_account;
  using Payload = provision_account::Payload;
  using Step = provision_account::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
};

}  // namespace halvenord::jobs::kinds::provision_account

template <>
struct hv::json::Traits<halvenord::jobs::kinds::provision_account::Payload> {
  static constexpr bool defaulted(std::string_view member) { return member == "host_id"; }
};

// Journals written before the row's entry named its user decode without it.
template <>
struct hv::json::Traits<halvenord::jobs::kinds::provision_account::AccountRowCreated> {
  static constexpr bool defaulted(std::string_view member) { return member == "os_user"; }
};

template <>
struct hv::json::Traits<halvenord::jobs::kinds::provision_account::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::provision_account::Kind>;
