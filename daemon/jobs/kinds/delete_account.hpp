#pragma once
// The `delete_account` job: terminates the hosting account of a user.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::delete_account {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  Uuid user_id;  // the owning user; the account is looked up by it
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (user_id))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::delete_account, Payload> {
  // The user's account, exclusively.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return account_key_of_user(std::move(state), payload.user_id);
  }
};

}  // namespace halvenord::jobs::kinds::delete_account
