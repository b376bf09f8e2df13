#pragma once
// The `delete_account` job: terminates the hosting account of a user. The account is marked
// terminating, every site and database gets its own deletion job (a live one serves again), and
// once they have all ended the account's MariaDB users are dropped, its Unix user purged on its
// host, the host's sshd configuration rewritten without it, the account marked terminated (its
// jail disabled) and its owner's sessions ended. Nothing is undone: a
// failed run is finished by running it again; an account already terminated is done.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::delete_account {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  Uuid user_id;  // the owning user; the account is looked up by it
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (user_id))

// The journal, in the order of the variants.
struct SitesDeleted {
  std::vector<SiteId> site_ids;  // every site of the account, whether its job was new or live
  friend bool operator==(const SitesDeleted&, const SitesDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(SitesDeleted, (), (site_ids))
struct DbsDeleted {
  std::vector<DbId> db_ids;
  friend bool operator==(const DbsDeleted&, const DbsDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(DbsDeleted, (), (db_ids))
struct DbUsersDropped {
  std::vector<DbUserId> user_ids;
  friend bool operator==(const DbUsersDropped&, const DbUsersDropped&) = default;
};
BOOST_DESCRIBE_STRUCT(DbUsersDropped, (), (user_ids))
struct UserDeleted {
  std::string name;
  friend bool operator==(const UserDeleted&, const UserDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(UserDeleted, (), (name))
struct AccountTerminated {
  friend bool operator==(const AccountTerminated&, const AccountTerminated&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountTerminated, (), ())

using Step = std::variant<SitesDeleted, DbsDeleted, DbUsersDropped, UserDeleted, AccountTerminated>;

struct Kind : DescribedSteps, UndoesNothing {
  static constexpr JobKind kind = JobKind::delete_account;
  using Payload = delete_account::Payload;
  using Step = delete_account::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // The user's account, shared: the site deletions it waits for share it too, while backups,
  // restores and suspensions, which hold it exclusively, stay apart.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return account_shared_key_of_user(std::move(state), payload.user_id);
  }
};

}  // namespace halvenord::jobs::kinds::delete_account

template <>
struct hv::json::Traits<halvenord::jobs::kinds::delete_account::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::delete_account::Kind>;
