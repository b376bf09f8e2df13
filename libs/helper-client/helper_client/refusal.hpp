#pragma once
// What a failed helper call says about the work it asked for.
#include <cstdint>
#include <optional>
#include <string_view>


namespace helper_client {

// Whether a failed call's error text is the helper's own answer (an error object: "rpc: server
// returned error: ..." from the local helper, "rpc: {code}: ..." from an enrolled one), so that
// nothing was done. Any other failure (a time-out, a dropped connection, a reply that could not
// be read) may have lost the reply to work that was done.
bool refused(std::string_view call_error);

// Whether a failed call never reached a helper: no connection could be had ("connect: ...",
// "pool get: ..."), so the helper did nothing of it.
bool unreached(std::string_view call_error);

// Whether a failed call's reply was lost after its request may have reached the helper (the
// connection broke, or the call timed out, during the exchange): the helper may have acted.
bool reply_lost(std::string_view call_error);

// The code of the helper's error object in a failed call's error text; nullopt when the call
// failed otherwise (see refused()).
std::optional<std::int32_t> refusal_code(std::string_view call_error);

// The message of the helper's error object in a failed call's error text; empty when the call
// failed otherwise.
std::string_view refusal_message(std::string_view call_error);

// The codes with which a helper refuses a file operation of an account for a mistake of the
// request's author, not a fault of its own; any other code is a fault. Their messages may name
// host paths and are never shown to a tenant.
namespace refusal {
// A path names no entry.
inline constexpr std::int32_t no_such_entry = -32004;
// The target of a creation, copy or move is taken.
inline constexpr std::int32_t entry_exists = -32009;
// The parameters themselves are refused (JSON-RPC "invalid params"): for a file operation, a
// path that leaves the home, runs through a link, names the home where an entry is needed, or
// names an entry of the wrong kind (a directory to read as a file).
inline constexpr std::int32_t invalid_params = -32602;
// An archive to unpack, or a format to pack, is refused: the message names the archive entry (a
// name inside the tenant's own archive, never a host path) or the format, and the reason, and
// is shown to the tenant.
inline constexpr std::int32_t archive_refused = -32010;
}  // namespace refusal

// The host's web configuration fails its check through another site's file than the one the
// call changes (or, for a reload, through a site's file that no longer passes): the message names
// that site and its file. The call changed nothing; it may go through once that site is mended.
inline constexpr std::int32_t another_site_broken = -32011;

}  // namespace helper_client
