#pragma once
// The serialisation keys of the job kinds: jobs on one account or one site do not run at the
// same time. Account-wide kinds (backup_run, restore_run, account_suspend) hold their account
// exclusively, account_suspend's jobs also in the order they were queued; site kinds hold the
// site's account shared and the site exclusively, and so does delete_account with its account,
// since it waits for the site deletions it queues.
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace halvenord::jobs::kinds {

using KeyResult = hv::Result<std::optional<SerialisationKey>, JobError>;

// The account, exclusively. No I/O.
boost::asio::awaitable<KeyResult> account_key(AccountId account);
// The account, exclusively, the kind's jobs on it in queue order. No I/O.
boost::asio::awaitable<KeyResult> account_in_queue_order_key(AccountId account);

// The hosting account of a user, shared ("SELECT id FROM hosting_accounts WHERE user_id = $1");
// no key when the user has no account (the kind's run reports that). A database failure is the
// db error "look up the account of user {}: {}".
boost::asio::awaitable<KeyResult> account_shared_key_of_user(AppState state, Uuid user_id);

// The site exclusively and its account shared ("SELECT account_id FROM sites WHERE id = $1");
// for a site without a row (already deleted) only the site. A database failure is the db error
// "look up the account of site {}: {}".
boost::asio::awaitable<KeyResult> site_key(AppState state, SiteId site);
// A kind whose payload names its site (`site_id`) takes its site_key:
//   struct Kind : SiteKeyed { ... };
struct SiteKeyed {
  template <class Payload>
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return site_key(std::move(state), payload.site_id);
  }
};

// The account of a database, exclusively ("SELECT account_id FROM mariadb_dbs WHERE id = $1");
// no key when the row is gone (the kind's run finds nothing to do). A database failure is the
// db error "look up the account of db {}: {}".
boost::asio::awaitable<KeyResult> account_key_of_db(AppState state, DbId db);

// The mail domain, exclusively. No I/O.
boost::asio::awaitable<KeyResult> mail_domain_key(Uuid domain_id);

// The mail domain of an alias row exclusively ("SELECT domain_id FROM mail_aliases WHERE id =
// $1"); no key when the row is gone. A database failure is the db error "look up the domain of
// alias {}: {}".
boost::asio::awaitable<KeyResult> alias_domain_key(AppState state, Uuid alias_id);

}  // namespace halvenord::jobs::kinds
