#pragma once
// MariaDB databases whose row waits on the host's helper (schema: mariadb_dbs.pending), and how
// they are settled without anyone asking again, so that no database is ever left without its
// row and no row stands for long for a database that may not exist:
//
//   - a creation whose answer was lost ('create') is sent again once its call is surely over
//     (the helper takes one call on a database at a time, so the lost one has ended when the
//     new one runs): made now, or found made, the row is the account's database ('created',
//     with its audit row "db.created" by the account's user); refused for another reason,
//     nothing was made and the creation is taken back;
//   - a creation taken back ('drop', or one refused above) has its database dropped (if it
//     exists) and then its row deleted; while the helper cannot drop it, the row stays and the
//     drop is tried again.
// A call that cannot reach the helper, or whose answer is lost again, leaves the row as it is
// for the next pass. The scheduler runs a pass every thirty seconds ("db_creations_settle").
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace helper_client {
class CallError;
class HelperClient;
}

namespace halvenord::databases {

// How long a row waits before a pass takes it up: longer than a creation's call may take (its
// deadline, 30 s), so that a request still waiting for its answer is never overtaken.
inline constexpr std::chrono::seconds settle_after{45};

// Whether a failed mariadb_create_db says the database is there already.
bool exists_already(const helper_client::CallError& call_error);

// Takes back the creation of the database `name` (row `id`): dropped on the account's host
// through `helper`, then its row deleted; whether the row went. When the drop fails, the row is
// left waiting for the drop ('drop') for the next pass, and the failure is logged; when even
// that cannot be written, the row stays as it was (a later pass finds the database made and
// keeps it). The caller holds the row's account so that the name is the row's own.
boost::asio::awaitable<bool> take_back(AppState state, std::shared_ptr<helper_client::HelperClient> helper,
                                       boost::uuids::uuid id, std::string name);

// What one pass did: each count is of rows the pass itself changed.
struct Settled {
  std::uint64_t made = 0;       // rows confirmed
  std::uint64_t taken_back = 0; // rows deleted with their database
  std::uint64_t left = 0;       // rows the helper could not settle now, or whose account was busy
};

// One pass over the rows waiting longer than `older_than`, oldest first, at most 100, while no
// other pass runs (none when one does, on this daemon or another). Each row is settled under
// its account's key, the one the database routes and jobs take, as it is then: a row deleted,
// settled or taken back since the pass read it is left alone, and its name, which another
// account may hold by then, is never sent. A database error of the selection is the pass's
// error; one of a row's statements is logged and leaves the row for the next pass.
boost::asio::awaitable<hv::Result<Settled, pg::Error>> settle_pending(AppState state,
                                                                      std::chrono::seconds older_than = settle_after);

// The task body: one pass, its error logged as "db_creations_settle failed".
boost::asio::awaitable<void> settle_pending_task(AppState state);

}  // namespace halvenord::databases
