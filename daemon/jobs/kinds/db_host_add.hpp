#pragma once
// The `db_host_add` job: lets a MariaDB user connect from one more client host. On the server
// of the user's account it creates the account user-at-host with the user's password (opened
// from its sealed form; the server gets only the native hash), replays the user's grants for
// it (the grant rows as they are when the job runs, under its key: the account shared, the
// user and the host's opening exclusively), opens port 3306/tcp for the host as source and
// records the host row. A failure
// undoes them newest first: the row, the opening (unless another user on the server still
// has the host), the account. Creating an account that exists fails at the helper, so a second
// job for the same host never drops the first one's account. Jobs of one database user run
// one at a time.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/mariadb_privilege.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::db_host_add {

// One grant the user held when the host was asked for: an object {db_name, privileges} or the
// array of the two. Kept in the payload for the record; the run replays the grant rows.
struct GrantSpec {
  std::string db_name;
  std::vector<MariadbPrivilege> privileges;
  friend bool operator==(const GrantSpec&, const GrantSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(GrantSpec, (), (db_name, privileges))

// The job's input, stored as JSON in jobs.payload (fields in wire order; all required).
struct Payload {
  AccountId account_id;
  DbUserId user_id;  // the mariadb_db_users row
  std::string db_username;
  std::string host;  // the new client host, as the route normalised it
  std::vector<GrantSpec> grants;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, user_id, db_username, host, grants))

// The journal, in the order of the run.
struct UserCreated {
  using carries_account = void;
  AccountId account_id;
  std::string host;
  std::string db_username;
  friend bool operator==(const UserCreated&, const UserCreated&) = default;
};
BOOST_DESCRIBE_STRUCT(UserCreated, (), (account_id, host, db_username))
struct PasswordSet {
  friend bool operator==(const PasswordSet&, const PasswordSet&) = default;
};
BOOST_DESCRIBE_STRUCT(PasswordSet, (), ())
struct GrantReplayed {
  std::string db_name;
  friend bool operator==(const GrantReplayed&, const GrantReplayed&) = default;
};
BOOST_DESCRIBE_STRUCT(GrantReplayed, (), (db_name))
struct FirewallOpened {
  using carries_account = void;
  AccountId account_id;
  std::string host;
  friend bool operator==(const FirewallOpened&, const FirewallOpened&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallOpened, (), (account_id, host))
struct HostRowInserted {
  Uuid host_row_id;
  friend bool operator==(const HostRowInserted&, const HostRowInserted&) = default;
};
BOOST_DESCRIBE_STRUCT(HostRowInserted, (), (host_row_id))

using Step = std::variant<UserCreated, PasswordSet, GrantReplayed, FirewallOpened, HostRowInserted>;

struct Kind {
  static constexpr JobKind kind = JobKind::db_host_add;
  using Payload = db_host_add::Payload;
  using Step = db_host_add::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // Never fails: what cannot be undone is logged at warn level.
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
  // The variant's name and members as describe_step writes them (the account left out).
  static std::string describe(const Step& step);
  // The database user, exclusively.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload);
};

}  // namespace halvenord::jobs::kinds::db_host_add

template <>
struct hv::json::Traits<halvenord::jobs::kinds::db_host_add::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::db_host_add::Kind>;
