#pragma once
// The `backup_run` job: backs a hosting account up with restic.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::backup_run {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid config_id;  // the backups_config row
  bool manual{};  // asked for by a person (true) or by the scheduler (false)
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, config_id, manual))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::backup_run, Payload> {
  // The account, exclusively.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState, Payload payload) {
    return account_key(payload.account_id);
  }
};

}  // namespace halvenord::jobs::kinds::backup_run
