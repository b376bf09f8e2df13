#pragma once
// The snapshots a hosting account's backup repository holds, as restic lists them on the
// account's host. The user's and the administrator's snapshot routes answer with this list.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvenord::routes::admin::backups {

// One snapshot: id and time exactly as restic printed them.
struct ResticSnapshot {
  std::string id;
  std::string time;
  std::vector<std::string> paths;
  std::vector<std::string> tags;
  friend bool operator==(const ResticSnapshot&, const ResticSnapshot&) = default;
};

// restic's `snapshots --json` output: one snapshot per element of the top-level array, in its
// order (missing or mistyped members empty); a top-level value that is no array gives none.
// Internal "parse restic JSON: {}" when the text is not JSON.
hv::Result<std::vector<ResticSnapshot>, ApiError> parse_snapshots(std::string_view stdout_text);

// The account's snapshots (tagged with its id) in the repository of its backups_config row,
// listed by the helper of the account's host, those offered for restore alone (a snapshot whose
// run did not succeed is left out: jobs/kinds/backups.hpp). NotFound without a configuration;
// Db "select backups_config: {}" or "select backups_runs: {}"; Internal "host router: {}", "helper: {}", "restic snapshots exit
// {}: {}", "helper: unexpected response: {}" or "parse restic JSON: {}".
boost::asio::awaitable<hv::Result<std::vector<ResticSnapshot>, ApiError>> list_snapshots(AppState state,
                                                                                        boost::uuids::uuid account_id);

}  // namespace halvenord::routes::admin::backups
