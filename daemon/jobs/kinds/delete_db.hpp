#pragma once
// The `delete_db` job, queued by the deletion of an account: every grant on a MariaDB database
// is revoked at each client host of the users that hold one, the database dropped on the
// account's host, and its row deleted (its grant rows go with it). A database whose row is
// already gone counts as deleted. Nothing is undone when a step fails: running the job again
// finishes it, skipping the steps its journal holds.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>

#include <string>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::delete_db {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  DbId db_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (db_id))

// The journal, in the order of the variants.
struct GrantRevoked {
  std::string db_username;
  std::string host;
  friend bool operator==(const GrantRevoked&, const GrantRevoked&) = default;
};
BOOST_DESCRIBE_STRUCT(GrantRevoked, (), (db_username, host))
struct HelperDbDeleted {
  std::string db_name;
  friend bool operator==(const HelperDbDeleted&, const HelperDbDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(HelperDbDeleted, (), (db_name))
struct DbsRowDeleted {
  DbId db_id;
  friend bool operator==(const DbsRowDeleted&, const DbsRowDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(DbsRowDeleted, (), (db_id))

using Step = std::variant<GrantRevoked, HelperDbDeleted, DbsRowDeleted>;

struct Kind : DescribedSteps, UndoesNothing {
  static constexpr JobKind kind = JobKind::delete_db;
  using Payload = delete_db::Payload;
  using Step = delete_db::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // The database's account, exclusively: no grant or host job of the account (which hold it
  // shared) grants on the name between its revocations, its drop and its row's delete, and no
  // backup or restore reads the name meanwhile. The account deletion that queues it waits
  // parked, holding nothing.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return account_key_of_db(std::move(state), payload.db_id);
  }
};

}  // namespace halvenord::jobs::kinds::delete_db

template <>
struct hv::json::Traits<halvenord::jobs::kinds::delete_db::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::delete_db::Kind>;
