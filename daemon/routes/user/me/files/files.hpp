#pragma once
// The file manager of the caller's hosting account (user tree, /me/files): every route asks the
// helper of the account's host for one operation inside the account's home (two for a
// recursive deletion, a raw read, the trash and a restore), with the account's uid and home.
//   GET    /me/files                 the listing of `path`                         files.read
//   DELETE /me/files                 deletes `path` (`recursive`)                  files.write
//   GET    /me/files/raw             the bytes of `path` (at most 50 MiB)          files.read
//   PUT    /me/files/raw             writes the body to `path` (`mode`, "0644")    files.write
//   POST   /me/files/mkdir|rename|copy|chmod|compress|extract                      files.write
//   GET    /me/files/search          entries below `root` matching `q`             files.read
//   GET    /me/files/trash           the entries of ".trash"                       files.read
//   POST   /me/files/trash           moves `path` into ".trash"                    files.write
//   POST   /me/files/trash/restore   moves an entry back (409 when the target exists)
//   POST   /me/files/trash/empty     deletes ".trash"
// Paths are relative to the home: an absolute one, one with a ".." component or a control
// character is refused (422) before the account is looked up; the helper confines them too.
// Changes write one audit row "fs.*" on the account after the helper answered.
#include "daemon/app_state.hpp"
#include "helper_client/protocol.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halvenord::routes::user::files {

// The bodies of a rename and of a mode change, here and in the administrator's file routes.
struct RenameBody {
  std::string src;
  std::string dst;
};
BOOST_DESCRIBE_STRUCT(RenameBody, (), (src, dst))

struct ChmodBody {
  std::string path;
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(ChmodBody, (), (path, mode))

http::Router routes(AppState state);

// The parts of the tree, by the file that serves them.
http::Router raw_routes(AppState state);
http::Router entry_routes(AppState state);
http::Router archive_routes(AppState state);
http::Router search_routes(AppState state);
http::Router trash_routes(AppState state);

// Recursive deletions of more than this many entries are announced.
inline constexpr std::uint64_t bulk_delete_threshold = 100;

// A recursive deletion to announce: the entries of its listing, taken before it; none (unknown)
// when the listing was longer than a helper's reply carries, which is far more entries than the
// threshold.
struct BulkDeletion {
  std::optional<std::uint64_t> entries;
};

// Lists the directory `read` names through `helper`: the deletion to announce when its listing
// holds more than bulk_delete_threshold entries or is too long to read; nothing when it holds
// fewer, or cannot be listed at all (a file, a missing path, a failed call: no bulk deletion).
boost::asio::awaitable<std::optional<BulkDeletion>> bulk_deletion(std::shared_ptr<helper_client::HelperClient> helper,
                                                                  helper_client::req::FsReadDir read);

// Queues "fs.bulk_delete" {account_id, entry_count, host_id?, recursive: true, root_rel_path}
// for every channel of the enabled alert configurations of that event; entry_count is null
// when the count is unknown. Never fails: a failure is logged ("fs.bulk_delete: serialise
// payload", "fs.bulk_delete: webhook insert failed").
boost::asio::awaitable<void> emit_bulk_delete(AppState state, boost::uuids::uuid account_id, std::string root_rel_path,
                                              std::optional<std::uint64_t> entry_count);

}  // namespace halvenord::routes::user::files
