#pragma once
// The codes with which a helper refuses (CallError::code()) that callers tell apart.
#include <cstdint>

namespace helper_client {

// The codes with which a helper refuses a file operation of an account for a mistake of the
// request's author, not a fault of its own; any other code is a fault. Their messages may name
// host paths and are never shown to a tenant.
namespace refusal {
// A path names no entry.
inline constexpr std::int32_t no_such_entry = -32004;
// The target of a creation, copy or move is taken (for a MariaDB verb: the database or user to
// create exists).
inline constexpr std::int32_t entry_exists = -32009;
// The parameters themselves are refused (JSON-RPC "invalid params"): for a file operation, a
// path that leaves the home, runs through a link, names the home where an entry is needed, or
// names an entry of the wrong kind (a directory to read as a file).
inline constexpr std::int32_t invalid_params = -32602;
// An archive to unpack, or a format to pack, is refused: the message names the archive entry (a
// name inside the tenant's own archive, never a host path) or the format, and the reason, and
// is shown to the tenant.
inline constexpr std::int32_t archive_refused = -32010;
// The service a verb drives (the host's MariaDB server) could not be reached by the helper:
// nothing was done, and the same request may go through once the service is back.
inline constexpr std::int32_t service_unreachable = -32012;
// A file operation would pass a bound of the host's (a copy's bytes, entries or depth, a tree
// deeper than a walk enters): nothing of it is left behind, and the message says which bound,
// naming entries inside the tenant's home only; it is shown to the tenant.
inline constexpr std::int32_t bound_passed = -32013;
}  // namespace refusal

// The host's web configuration fails its check through another site's file than the one the
// call changes (or, for a reload, through a site's file that no longer passes): the message names
// that site and its file. The call changed nothing; it may go through once that site is mended.
inline constexpr std::int32_t another_site_broken = -32011;

}  // namespace helper_client
