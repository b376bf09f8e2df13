#pragma once
// The administrator's file manager of any hosting account, under /api/admin/v1 (sessions: no
// API token can hold these scopes):
//   GET    /accounts/{id}/files          the listing of `path`                  accounts.files.read
//   GET    /accounts/{id}/files/raw      the bytes of `path` (at most 50 MiB)   accounts.files.read
//   PUT    /accounts/{id}/files/raw      writes the body to `path` (`mode`)     accounts.files.write
//   DELETE /accounts/{id}/files          deletes `path` (`recursive`)           accounts.files.write
//   POST   /accounts/{id}/files/rename   {"src","dst"}                          accounts.files.write
//   POST   /accounts/{id}/files/chmod    {"path","mode"}                        accounts.files.write
// {id} is the hosting account, whatever its owner or status. Every route sends one request
// (a recursive deletion and a raw read two) to the helper of the account's host, with the
// account's uid and home. Paths are relative to the home: an absolute one, one with a ".."
// component or a control character is refused (422) before the account is looked up. Changes
// write one audit row "admin.fs.*" on the account once the helper has made them; a recursive
// deletion of more than 100 entries is announced ("fs.bulk_delete") once it is done.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace halvenord::routes::admin::files {

http::Router routes(AppState state);

// The account's uid and home directory: NotFound without a row, Db "select hosting_accounts:
// {}" when the row cannot be read (a NULL uid or home included).
struct ResolvedAccount {
  std::int32_t os_uid = 0;
  std::string home_dir;
};
BOOST_DESCRIBE_STRUCT(ResolvedAccount, (), (os_uid, home_dir))
boost::asio::awaitable<hv::Result<ResolvedAccount, ApiError>> resolve_account(AppState state,
                                                                              boost::uuids::uuid account_id);

// A mode text as the 16-bit mode sent to the helper (the file manager's rule: "0644", "755",
// "+644"), refused as InputValidation on "mode" with "invalid octal: {text}".
hv::Result<std::uint16_t, ApiError> parse_mode(std::string_view text);

}  // namespace halvenord::routes::admin::files
